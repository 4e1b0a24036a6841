// History charts of the sensor readings: 12-hour windows, stepped by half a day, a day or a week.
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

const CHARTS = [
  ['temperature', 'Temperature', '°C', '#e4572e', (v) => v],
  ['humidity', 'Humidity', '%', '#2e86de', (v) => v],
  ['vpd', 'VPD', 'kPa', '#8e44ad', (v) => (v == null ? null : v / 1000)],
  ['co2', 'CO₂', 'ppm', '#16a085', (v) => v],
  ['ph', 'pH', '', '#d35400', (v) => v],
  ['ec', 'EC', 'mS/cm', '#2c3e50', (v) => v],
];

function Chart({ name, label, unit, color, times, raw, convert }) {
  const values = useMemo(() => raw.map(convert), [raw]);
  const box = useRef(null);
  const plot = useRef(null);
  useEffect(() => {
    const width = Math.max(240, box.current.clientWidth);
    const options = {
      width,
      height: 180,
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true } },
      axes: [{ stroke: '#555', grid: { stroke: '#eee' } }, { stroke: '#555', grid: { stroke: '#eee' }, size: 48 }],
      series: [{}, { label, stroke: color, width: 2, points: { show: false }, spanGaps: false }],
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
      ${last != null ? html`<span class="muted"> · last ${Number(last).toFixed(2)}</span>` : ''}</figcaption>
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

  const step = (ms) => setEnd((current) => Math.min(Date.now(), current + ms));
  const atNow = Date.now() - end < 60000;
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
            ([name, label, unit, color, convert]) => html`<${Chart} key=${`${name}-${end}`} name=${name}
              label=${label} unit=${unit} color=${color} times=${series.time}
              raw=${series[name]} convert=${convert} />`,
          )
        : ''}
    </div>
  </div>`;
}
