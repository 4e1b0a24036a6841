<b>{{name}}</b>: this chat now receives the box's messages. Send /messages again to stop them.
