// What the keys of the settings sections are called on the page, in the forms and in the
// diary's change lines alike.

const LABELS = {
  daynight: 'Day and night',
  day: 'Day',
  night: 'Night',
  on: 'Switch on at',
  off: 'Switch off at',
  powerlevel: 'Power level',
  enabled: 'Enabled',
  co2: 'CO₂',
  fanspeed: 'Fan speed while dosing',
  interval: 'Every',
  duration: 'For',
  ventilated: 'Ventilated',
  dayonly: 'Day only',
  sunrise: 'Sunrise',
  sunset: 'Sunset',
  softlimit: 'Dim above',
  hardlimit: 'Switch off above',
  controlspeed: 'Reaction speed',
  max: 'Maximum',
  min: 'Minimum',
  mode: 'Fan control mode',
  limit: 'Lowest temperature',
  dayspeed: 'Day speed',
  nightspeed: 'Night speed',
  min_speed: 'Minimum speed',
  max_speed: 'Maximum speed',
  temperature: 'Temperature',
  humidity: 'Humidity',
  ecup: 'Raise EC',
  phup: 'Raise pH',
  phdown: 'Lower pH',
  co2fan: 'CO₂ fan',
  is_tent: 'Tent',
  disable_leds: 'Switch off the box LEDs',
  zkt_ook: 'Radio sockets of the ZKT kind',
};

export const label = (key) => LABELS[key] || key.charAt(0).toUpperCase() + key.slice(1).replace(/_/g, ' ');

// The fan's control modes as the grower picks them, short enough for a phone's list: the fixed
// speed of the day or night phase, or a speed regulated by temperature and humidity.
export const FAN_MODES = [
  [0, 'Steady (day/night speed)'],
  [1, 'By temperature & humidity'],
];

// A fan mode's name; a number the page has no name for is shown as stored.
export function fanModeName(mode) {
  const known = FAN_MODES.find(([value]) => value === mode);
  return known ? known[1] : `Other (stored value ${mode})`;
}

// The reaction speeds are a share of the full output per control step, kept as a fraction
// (0.009765625): shown as a percentage rounded to two decimals.
export const CONTROL_SPEED = { unit: '% per step', scale: 100, decimals: 2 };

// A stored value in plain words, by its key: the fan mode by name, a reaction speed in % per
// step; null for any other key.
export function plainValue(key, value) {
  if (typeof value !== 'number') return null;
  if (key === 'mode') return fanModeName(value);
  if (key === 'controlspeed') return `${Number((value * CONTROL_SPEED.scale).toFixed(CONTROL_SPEED.decimals))} ${CONTROL_SPEED.unit}`;
  return null;
}
