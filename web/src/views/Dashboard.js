// The readings and output states of the box, refreshed every few seconds (each refresh also
// keeps the board's web-activity light on), the state of the board link judged by the age of
// its last report, the switching timers as the box switches them now, the webcam picture, and
// the messages (at the top when there are any).
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { get, getBlob, post } from '../api.js';
import { READINGS, OUTPUTS, vpd, formatNumber } from '../readings.js';
import { ErrorNote } from '../fields.js';

const REFRESH_MS = 3000;
// The board reports every two seconds: after a few missed reports its readings are old.
const STALE_MS = 10000;
const WEBCAM_MS = 60000;
// The rules the dashboard reads its targets and dosing states from are read again this often,
// so that a rule switched off elsewhere stops showing.
const SETTINGS_MS = 30000;

// [state, text]: the link judged by the age of the board's last report (null: none since the
// service started; undefined: a service that does not tell the age, judged by the readings).
function linkState(status, error, age) {
  if (error) return ['down', 'Box not reachable'];
  if (!status) return ['wait', 'Connecting…'];
  if (age === null) return ['wait', 'Waiting for the climate board'];
  if (age === undefined) {
    const reporting = READINGS.some(([key]) => key !== 'vpd' && status[key]) || status.settings_timestamp;
    return reporting ? ['up', 'Board connected'] : ['wait', 'Waiting for the climate board'];
  }
  if (age > STALE_MS) return ['stale', `No report from the climate board for ${Math.round(age / 1000)} s`];
  return ['up', 'Board connected'];
}

// What the service tells beside the board's record: the age of the board's last report in ms
// (null before the first), its timers with whether each is on now (null when it does not
// tell them) and the sensor failures that stand. The age is undefined when the service has no
// such route.
async function linkAnswer() {
  try {
    const link = await get('/api/status/link');
    return {
      age: link && typeof link.report_age_ms === 'number' ? link.report_age_ms : null,
      timers: link && Array.isArray(link.timers) ? link.timers : null,
      errors: link && Array.isArray(link.sensor_errors) ? link.sensor_errors : [],
    };
  } catch (error) {
    if (error.status === 404) return { age: undefined, timers: null, errors: [] };
    throw error;
  }
}

// A sensor failure beside its reading, with the time the board reported it; dismissed by the
// grower, or gone once the board reports the reading again.
function SensorError({ error, onDismiss }) {
  if (!error) return null;
  return html`<span class="sensor-error" role="alert" data-sensor-error=${error.reading}>
    Sensor error since ${new Date(error.since_ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}
    <button type="button" class="link-button" aria-label="Dismiss the sensor error" onClick=${onDismiss}>✕</button>
  </span>`;
}

// The doser rule behind each dosing state of the status record.
const DOSING_RULES = { dosing_ec: 'ecup', dosing_phup: 'phup', dosing_phdown: 'phdown' };

// [on, text] of one output of the status record. The doser keeps a dosing state set from its
// dose until the end of its waiting time, also after its rule was switched off: it is shown
// only while the rule is on in the settings the page has (all as reported when it has none).
export function outputState(key, value, doser, rpm) {
  // Nothing reported yet (or no number): neither on nor off.
  if (typeof value !== 'number') return [false, '–'];
  const on = value > 0;
  const rule = DOSING_RULES[key];
  if (rule) {
    if (doser && doser[rule] && !doser[rule].enabled) return [false, 'Rule off'];
    return on ? [true, 'Dosed recently'] : [false, 'Off'];
  }
  // The fan's speed sensor beside its output: a fan still turning after it was switched off.
  const turning = key === 'fan_out' && rpm > 0 ? ` · ${formatNumber(rpm, 0)} rpm` : '';
  if (!on) return [false, turning ? `Off, still turning${turning}` : 'Off'];
  return [true, key === 'fan_out' ? `On ${formatNumber(value, 0)}%${turning}` : 'On'];
}

// The switching timers in list order, on or off as the box switches them now.
function Timers({ timers, old }) {
  if (!timers || timers.length === 0) return null;
  return html`<section class=${old ? 'card-plain timers old' : 'card-plain timers'} aria-label="Timers">
    <h2>Timers</h2>
    <ul class="outputs">
      ${timers.map((timer, i) => {
        const [on, text] = timer.on ? [true, 'On'] : [false, timer.enabled === false ? 'Off (disabled)' : 'Off'];
        return html`<li class=${on ? 'on' : 'off'} data-timer=${i} key=${i}>
          <span>${timer.name || `Timer ${i + 1}`}</span><b>${text}</b>
        </li>`;
      })}
    </ul>
  </section>`;
}

// "low–high", "≥ low" or "≤ high": the band the enabled rules keep a reading in.
const span = (low, high, decimals) => {
  const [a, b] = [low, high].map((v) => (v == null ? '' : v.toFixed(decimals)));
  return a && b ? `${a}–${b}` : a ? `≥ ${a}` : b ? `≤ ${b}` : '';
};

// The targets the settings hold for each reading, for the day or the night phase.
export function targets(controller, doser, isDay) {
  const c = controller || {};
  const d = doser || {};
  const phase = isDay ? 'day' : 'night';
  const on = (rule) => (rule && rule.enabled ? rule : null);
  const heat = on(c.heater);
  const cool = on(c.cooler);
  const dry = on(c.dehumidifier);
  const wet = on(c.humidifier);
  const gas = on(c.co2);
  const ecUp = on(d.ecup);
  const phUp = on(d.phup);
  const phDown = on(d.phdown);
  return {
    temperature: span(heat && heat[phase].on, cool && cool[phase].on, 1),
    humidity: span(wet && wet[phase].on, dry && dry[phase].on, 0),
    co2: span(gas && gas.on, gas && gas.off, 0),
    ec: ecUp ? ecUp.target.toFixed(2) : '',
    ph: span(phUp && phUp.target, phDown && phDown.target, 2),
  };
}

// The grow room as the webcam sees it, fetched with the login token; hidden while there is none.
function Webcam() {
  const [address, setAddress] = useState('');
  useEffect(() => {
    let live = true;
    let shown = '';
    const load = () =>
      getBlob('/webcam')
        .then((blob) => {
          if (!live) return;
          const next = blob && blob.size > 0 && blob.type.startsWith('image/') ? URL.createObjectURL(blob) : '';
          if (shown) URL.revokeObjectURL(shown);
          shown = next;
          setAddress(next);
        })
        .catch(() => live && setAddress(''));
    load();
    const timer = setInterval(load, WEBCAM_MS);
    return () => {
      live = false;
      clearInterval(timer);
      if (shown) URL.revokeObjectURL(shown);
    };
  }, []);
  return address
    ? html`<figure class="card-plain webcam"><img src=${address} alt="The grow room, from the webcam" onError=${() => setAddress('')} /></figure>`
    : null;
}

function Messages() {
  const [messages, setMessages] = useState(null);
  const [error, setError] = useState('');
  const load = () =>
    get('/api/messages')
      .then((list) => {
        setMessages(list || []);
        setError('');
      })
      .catch((e) => setError(e.message));
  useEffect(() => {
    load();
    const timer = setInterval(load, 15000);
    return () => clearInterval(timer);
  }, []);
  const remove = (id) =>
    post('/api/messages', { id })
      .then(load)
      .catch((e) => setError(e.message));
  if (!error && (!messages || messages.length === 0)) return null;
  return html`<section class="card-plain" aria-label="Messages">
    <h2>Messages</h2>
    <${ErrorNote} message=${error} />
    <ul class="messages">
      ${(messages || [])
        .slice()
        .reverse()
        .map(
          (m) => html`<li class=${`level-${m.verbosity}`} key=${m.id}>
            <div>
              <strong>${m.title_en}</strong>
              <p>${m.body_en}</p>
              <time>${new Date(m.timestamp).toLocaleString()}</time>
            </div>
            <button type="button" class="secondary small" aria-label=${`Delete message ${m.title_en}`}
              onClick=${() => remove(m.id)}>Delete</button>
          </li>`,
        )}
    </ul>
  </section>`;
}

export function Dashboard() {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState('');
  const [link, setLink] = useState({ age: undefined, timers: null, errors: [] });
  const [settings, setSettings] = useState([]);

  useEffect(() => {
    let live = true;
    const load = () =>
      Promise.all([get('/api/settings/controller'), get('/api/settings/doser')])
        .then((loaded) => live && setSettings(loaded))
        .catch(() => {});
    load();
    const timer = setInterval(load, SETTINGS_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  useEffect(() => {
    let live = true;
    const poll = () =>
      Promise.all([get('/api/status'), linkAnswer()])
        .then(([s, l]) => {
          if (!live) return;
          setStatus(s);
          setLink(l);
          setError('');
        })
        .catch((e) => live && setError(e.message));
    poll();
    const timer = setInterval(poll, REFRESH_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const dismiss = (reading) =>
    post('/api/status/errors/dismiss', { reading })
      .then(() => setLink((l) => Object.assign({}, l, { errors: l.errors.filter((e) => e.reading !== reading) })))
      .catch((e) => setError(e.message));
  const [state, stateText] = linkState(status, error, link.age);
  const goals = targets(settings[0], settings[1], status && status.is_day);
  // No readings before the board's first report: its record is all zeros then.
  const values = status && state !== 'wait' ? Object.assign({ vpd: vpd(status.temperature, status.humidity) }, status) : {};
  return html`<div class="page">
    <${Messages} />
    <div class=${`link link-${state}`} role="status" data-link=${state}>
      <span class="dot"></span><span>${stateText}</span>
      ${status && state !== 'wait' ? html`<span class="muted">${status.is_day ? ' · Day' : ' · Night'}</span>` : ''}
    </div>
    <${ErrorNote} message=${error} />
    <section class=${state === 'up' ? 'readings' : 'readings old'} aria-label="Readings">
      ${READINGS.map(
        ([key, label, unit, decimals]) => html`<div class="reading" data-key=${key}>
          <span class="label">${label}</span>
          <span class="value">${formatNumber(values[key], decimals)}<small>${unit}</small></span>
          ${goals[key] ? html`<span class="target">target ${goals[key]} ${unit}</span>` : ''}
          <${SensorError} error=${link.errors.find((e) => e.reading === key)} onDismiss=${() => dismiss(key)} />
        </div>`,
      )}
    </section>
    <section class="card-plain" aria-label="Outputs">
      <h2>Outputs</h2>
      <ul class="outputs">
        ${OUTPUTS.map(([key, label]) => {
          const [on, text] = outputState(key, values[key], settings[1], values.fan_rpm);
          return html`<li class=${on ? 'on' : 'off'} data-key=${key}>
            <span>${label}</span><b>${text}</b>
          </li>`;
        })}
      </ul>
      ${status && state !== 'wait' ? html`<p class="muted small">Light sensor ${formatNumber(status.light, 0)} · Software ${status.version}</p>` : ''}
    </section>
    <${Timers} timers=${error ? null : link.timers} old=${state !== 'up'} />
    <${Webcam} />
  </div>`;
}
