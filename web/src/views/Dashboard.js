// The readings and output states of the box, refreshed every few seconds (each refresh also
// keeps the board's web-activity light on), the state of the board link, and the messages.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { get, post } from '../api.js';
import { READINGS, OUTPUTS, vpd, formatNumber } from '../readings.js';
import { ErrorNote } from '../fields.js';

const REFRESH_MS = 3000;

function linkState(status, error) {
  if (error) return ['down', 'Box not reachable'];
  if (!status) return ['wait', 'Connecting…'];
  const reporting = READINGS.some(([key]) => key !== 'vpd' && status[key]) || status.settings_timestamp;
  return reporting ? ['up', 'Board connected'] : ['wait', 'Waiting for the climate board'];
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
  return html`<section class="card-plain" aria-label="Messages">
    <h2>Messages</h2>
    <${ErrorNote} message=${error} />
    ${messages && messages.length === 0 ? html`<p class="muted">No messages.</p>` : ''}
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
  const [updated, setUpdated] = useState(null);

  useEffect(() => {
    let live = true;
    const poll = () =>
      get('/api/status')
        .then((s) => {
          if (!live) return;
          setStatus(s);
          setError('');
          setUpdated(new Date());
        })
        .catch((e) => live && setError(e.message));
    poll();
    const timer = setInterval(poll, REFRESH_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const [state, stateText] = linkState(status, error);
  const values = status ? Object.assign({ vpd: vpd(status.temperature, status.humidity) }, status) : {};
  return html`<div class="page">
    <div class=${`link link-${state}`} role="status" data-link=${state}>
      <span class="dot"></span>${stateText}
      ${status ? html`<span class="muted">${status.is_day ? ' · Day' : ' · Night'}</span>` : ''}
      ${updated ? html`<span class="muted small"> · ${updated.toLocaleTimeString()}</span>` : ''}
    </div>
    <${ErrorNote} message=${error} />
    <section class="readings" aria-label="Readings">
      ${READINGS.map(
        ([key, label, unit, decimals]) => html`<div class="reading" data-key=${key}>
          <span class="label">${label}</span>
          <span class="value">${formatNumber(values[key], decimals)}<small>${unit}</small></span>
        </div>`,
      )}
    </section>
    <section class="card-plain" aria-label="Outputs">
      <h2>Outputs</h2>
      <ul class="outputs">
        ${OUTPUTS.map(([key, label]) => {
          const value = values[key];
          const on = typeof value === 'number' && value > 0;
          const level = key === 'fan_out' && on ? ` ${formatNumber(value, 0)}%` : '';
          return html`<li class=${on ? 'on' : 'off'} data-key=${key}>
            <span>${label}</span><b>${on ? `On${level}` : 'Off'}</b>
          </li>`;
        })}
      </ul>
      ${status ? html`<p class="muted small">Fan ${formatNumber(status.fan_rpm, 0)} rpm · Light sensor ${formatNumber(status.light, 0)} · Software ${status.version}</p>` : ''}
    </section>
    <${Messages} />
  </div>`;
}
