<b>{{name}}</b> status
{{description}}

Temperature: {{temperature}} °C
Humidity: {{humidity}} %
CO2: {{co2}} ppm
