<b>Hello from {{name}}</b>
{{description}}

The web interface of this box is at http://{{ip}}/

Commands:
/status - the current readings
/network - the network the box is in
/tor - the remote-access address
/messages - switch the box's messages to this chat on or off

Before this chat may use them, confirm it once: send /messages CODE with the code shown in the web interface under Network, Telegram.
