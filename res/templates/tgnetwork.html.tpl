<b>{{name}}</b> network
{{description}}

Wi-Fi: {{ssid}}
Address: {{ip}}
Subnet mask: {{subnet}}
