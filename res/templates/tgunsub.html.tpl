<b>{{name}}</b>: this chat no longer receives the box's messages.
