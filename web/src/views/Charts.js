// History charts of the sensor readings: 12-hour windows, stepped by half a day, a day or a
// week, the night shaded, a readout of time and value under the cursor, refreshed while at now.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import { html } from '../html.js';
import { get } from '../api.js';
import { parseHistory } from '../history.js';
import { ErrorNote } from '../fields.js';

const HOUR = 3600000;
const WINDOW = 12 * HOUR;
// One sample in three: a 12-hour window still has a point every 30 seconds.
const EVERY = 3;

const same = (v) => v;
// Key, label, unit, colour, conversion, decimals.
const CHARTS = [
  ['temperature', 'Temperature', '°C', '#e4572e', same, 1],
  ['humidity', 'Humidity', '%', '#2e86de', same, 0],
  ['vpd', 'VPD', 'kPa', '#8e44ad', (v) => (v == null ? null : v / 1000), 2],
  ['co2', 'CO₂', 'ppm', '#16a085', same, 0],
  ['ph', 'pH', '', '#d35400', same, 2],
  ['ec', 'EC', 'mS/cm', '#2c3e50', same, 2],
  ['nl_temp', 'Nutrient temp.', '°C', '#c0392b', same, 1],
  ['light_percent', 'Light', '%', '#d4ac0d', same, 0],
];

// Shades the samples taken at night.
const nightShade = (night) => (u) => {
  const { ctx } = u;
  const { top, height } = u.bbox;
  ctx.fillStyle = 'rgba(40,60,90,.08)';
  u.data[0].forEach((t, i) => {
    if (!night[i] || i + 1 >= night.length) return;
    const x = u.valToPos(t, 'x', true);
    ctx.fillRect(x, top, u.valToPos(u.data[0][i + 1], 'x', true) - x, height);
  });
};

// The readout shows a sample only this close to the cursor (px); over a gap it shows the
// cursor's time and no value, never a sample hours away.
const NEAR = 12;
const stamp = uPlot.fmtDate('{YYYY}-{MM}-{DD} {HH}:{mm}');
function nearSample(u, seriesIndex, closest, x) {
  const at = u.valToPos(x, 'x');
  let best = null;
  let distance = NEAR;
  for (const i of [closest - 1, closest, closest + 1]) {
    const value = u.data[seriesIndex][i];
    if (value == null || (seriesIndex > 0 && u.data[0][i] == null)) continue;
    const d = Math.abs(u.valToPos(u.data[0][i], 'x') - at);
    if (d <= distance) [best, distance] = [i, d];
  }
  return best;
}

// The time of the sample shown, or of the cursor where no sample is near.
function timeReadout(u, value, seriesIndex, index) {
  if (index != null) return stamp(new Date(1000 * value));
  return u.cursor.left >= 0 ? stamp(new Date(1000 * u.posToVal(u.cursor.left, 'x'))) : '–';
}

function Chart({ name, label, unit, color, times, raw, convert, decimals, night, range }) {
  const values = useMemo(() => raw.map(convert), [raw]);
  const box = useRef(null);
  const plot = useRef(null);
  useEffect(() => {
    const width = Math.max(240, box.current.clientWidth);
    const options = {
      width,
      height: 180,
      cursor: { drag: { x: false, y: false }, dataIdx: nearSample },
      scales: { x: { time: true, range: () => range } },
      axes: [{ stroke: '#555', grid: { stroke: '#eee' } }, { stroke: '#555', grid: { stroke: '#eee' }, size: 48 }],
      series: [{ value: timeReadout }, { label, stroke: color, width: 2, points: { show: false }, spanGaps: false,
        value: (u, v) => (v == null ? '–' : `${v.toFixed(decimals)} ${unit}`) }],
      hooks: { drawClear: [nightShade(night)] },
    };
    plot.current = new uPlot(options, [times, values], box.current);
    const resize = () => plot.current.setSize({ width: Math.max(240, box.current.clientWidth), height: 180 });
    window.addEventListener('resize', resize);
    return () => {
      window.removeEventListener('resize', resize);
      plot.current.destroy();
    };
  }, [times, values]);
  const points = values.filter((v) => v != null).length;
  const last = points ? values[values.length - 1] : null;
  return html`<figure class="chart" data-chart=${name} data-points=${points}>
    <figcaption>${label}${unit ? ` (${unit})` : ''}
      ${last != null ? html`<span class="muted"> · last ${Number(last).toFixed(decimals)}</span>` : ''}</figcaption>
    <div ref=${box}></div>
  </figure>`;
}

export function Charts() {
  const [end, setEnd] = useState(() => Date.now());
  const [series, setSeries] = useState(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    let live = true;
    setLoading(true);
    get(`/api/data?from=${end - WINDOW}&to=${end}&interval=${EVERY}`, { text: true })
      .then((text) => {
        if (!live) return;
        setSeries(parseHistory(text || ''));
        setError('');
      })
      .catch((e) => live && setError(e.message))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [end]);

  const atNow = Date.now() - end < 60000;
  // While "now" is shown, the window follows the clock.
  useEffect(() => {
    if (!atNow) return undefined;
    const timer = setInterval(() => setEnd(Date.now()), 60000);
    return () => clearInterval(timer);
  }, [atNow]);

  const step = (ms) => setEnd((current) => Math.min(Date.now(), current + ms));
  const from = new Date(end - WINDOW);
  return html`<div class="page">
    <div class="chart-nav" role="group" aria-label="Time window">
      <button type="button" class="secondary" onClick=${() => step(-7 * 24 * HOUR)}>−1 week</button>
      <button type="button" class="secondary" onClick=${() => step(-24 * HOUR)}>−1 day</button>
      <button type="button" class="secondary" onClick=${() => step(-WINDOW)}>−12 h</button>
      <button type="button" class="secondary" disabled=${atNow} onClick=${() => step(WINDOW)}>+12 h</button>
      <button type="button" class="secondary" disabled=${atNow} onClick=${() => step(24 * HOUR)}>+1 day</button>
      <button type="button" class="secondary" onClick=${() => setEnd(Date.now())}>Now</button>
    </div>
    <p class="muted">${from.toLocaleString()} – ${new Date(end).toLocaleString()}${loading ? ' · loading…' : ''}</p>
    <${ErrorNote} message=${error} />
    ${series && series.time.length === 0 ? html`<p class="muted">No samples recorded in this window.</p>` : ''}
    <div class="charts">
      ${series && series.time.length > 0
        ? CHARTS.map(
            ([name, label, unit, color, convert, decimals]) => html`<${Chart} key=${`${name}-${end}`} name=${name}
              label=${label} unit=${unit} color=${color} times=${series.time} decimals=${decimals}
              raw=${series[name]} convert=${convert} night=${series.is_day.map((d) => d === 0)}
              range=${[(end - WINDOW) / 1000, end / 1000]} />`,
          )
        : ''}
    </div>
  </div>`;
}
