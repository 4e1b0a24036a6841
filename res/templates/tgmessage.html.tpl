<b>{{name}}: {{title}}</b>
{{message}}
