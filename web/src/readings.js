// What the status record's fields mean to a grower: label, unit and decimals.

export const READINGS = [
  ['temperature', 'Temperature', '°C', 1],
  ['humidity', 'Humidity', '%', 0],
  ['vpd', 'VPD', 'kPa', 2],
  ['co2', 'CO₂', 'ppm', 0],
  ['ph', 'pH', '', 2],
  ['ec', 'EC', 'mS/cm', 2],
  ['nl_temp', 'Nutrient temp.', '°C', 1],
  ['light_percent', 'Light', '%', 0],
];

export const OUTPUTS = [
  ['heating', 'Heater'],
  ['dehumidify', 'Dehumidifier'],
  ['humidify', 'Humidifier'],
  ['cooler', 'Cooler'],
  ['chiller', 'Chiller'],
  ['co2_vent', 'CO₂ vent'],
  ['fan_out', 'Fan'],
  ['dosing_ec', 'Dosing EC'],
  ['dosing_phup', 'Dosing pH+'],
  ['dosing_phdown', 'Dosing pH−'],
];

// Vapour-pressure deficit in kPa (Tetens), as the box records it in its history.
export function vpd(temperature, humidity) {
  if (typeof temperature !== 'number' || typeof humidity !== 'number') return null;
  const saturation = 0.6108 * Math.exp((17.27 * temperature) / (temperature + 237.3));
  return saturation * (1 - humidity / 100);
}

export function formatNumber(value, decimals) {
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(decimals) : '–';
}
