// The sensor history as the box answers it: one line per sample, twenty numbers each followed
// by ";", then the sample time in milliseconds.

export const COLUMNS = [
  'temperature', 'humidity', 'vpd', 'co2', 'ph', 'ec', 'nl_temp', 'light', 'light_percent',
  'heating', 'dehumidify', 'humidify', 'co2_vent', 'fan_out', 'fan_rpm', 'is_day',
  'dosing_ec', 'dosing_phup', 'dosing_phdown', 'chiller',
];

// Samples further apart than twice their usual spacing (at least MIN_GAP_MS, at most GAP_MS)
// are a time the service was down or the board silent: the charts draw a gap.
const GAP_MS = 10 * 60000;
const MIN_GAP_MS = 25000;

function gapLimit(rows) {
  const spacings = rows.slice(1).map((row, i) => row[COLUMNS.length] - rows[i][COLUMNS.length]).sort((a, b) => a - b);
  const usual = spacings.length ? spacings[spacings.length >> 1] : GAP_MS;
  return Math.min(GAP_MS, Math.max(MIN_GAP_MS, 2 * usual));
}

// Columns of series: times in seconds (as uPlot wants them) and one array per column, sorted
// by time, with an empty sample in each gap; lines that do not have 21 fields are skipped.
export function parseHistory(text) {
  const rows = [];
  for (const line of text.split('\n')) {
    const fields = line.split(';');
    if (fields.length !== COLUMNS.length + 1) continue;
    const time = Number(fields[COLUMNS.length]);
    if (!Number.isFinite(time)) continue;
    rows.push(fields.map((field) => (field === 'nan' ? null : Number(field))));
  }
  rows.sort((a, b) => a[COLUMNS.length] - b[COLUMNS.length]);
  const limit = gapLimit(rows);
  for (let i = rows.length - 1; i > 0; i--) {
    const before = rows[i - 1][COLUMNS.length];
    if (rows[i][COLUMNS.length] - before > limit) rows.splice(i, 0, [...COLUMNS.map(() => null), before + 1]);
  }
  const series = { time: rows.map((row) => row[COLUMNS.length] / 1000) };
  COLUMNS.forEach((name, index) => {
    series[name] = rows.map((row) => row[index]);
  });
  return series;
}
