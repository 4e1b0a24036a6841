// Clock, version, software update with its progress, reboot, factory reset, the diagnostics
// export and the event log.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { get, getBlob, post, saveBlob, upload } from '../api.js';
import { ActionRow, ConfirmButton, ErrorNote, useAction } from '../fields.js';

function Clock() {
  const [time, setTime] = useState(null);
  const [version, setVersion] = useState('');
  const action = useAction();
  const load = () =>
    Promise.all([get('/api/time'), get('/api/version')])
      .then(([t, v]) => {
        setTime({ box: t.timestamp, fetched: Date.now() });
        setVersion(v.version);
      })
      .catch((e) => action.setError(e.message));
  useEffect(load, []);
  const drift = time ? Math.round((time.box - time.fetched) / 1000) : 0;
  return html`<section class="card-plain" aria-label="Clock and version">
    <h2>Clock and version</h2>
    ${time ? html`<p>Box time: <b data-box-time>${new Date(time.box).toLocaleString()}</b>
      ${Math.abs(drift) > 60 ? html`<span class="error"> (${drift > 0 ? '+' : ''}${drift} s from this device)</span>` : ''}</p>` : ''}
    <p>Software version: <b data-version>${version}</b></p>
    <${ActionRow} action=${action} kind="secondary" label="Set the box clock from this device" name="set-time"
      onClick=${() => action.run(async () => {
        await post('/api/time', { timestamp: String(Date.now()) });
        await load();
      }, 'Clock set.')} />
  </section>`;
}

const STATE_TEXT = {
  idle: 'Idle',
  check: 'Checking the image',
  apply: 'Installing',
  reboot: 'Restarting the box',
  finalizing: 'Updating the climate board',
  error: 'The update failed',
};

function Update() {
  const [file, setFile] = useState(null);
  const [sent, setSent] = useState(null);
  const [progress, setProgress] = useState(null);
  const [following, setFollowing] = useState(false);
  const action = useAction();
  const seenReboot = useRef(false);

  useEffect(() => {
    if (!following) return undefined;
    let live = true;
    const follow = async () => {
      while (live) {
        try {
          const answer = await get('/api/version/update');
          if (!live) return;
          setProgress(answer);
          if (answer.state === 'reboot' || answer.state === 'finalizing') seenReboot.current = true;
          if (answer.state === 'error' || (answer.state === 'idle' && seenReboot.current)) {
            setFollowing(false);
            return;
          }
        } catch (error) {
          // The box is restarting: keep asking until it answers again.
        }
        await new Promise((resolve) => setTimeout(resolve, 1000));
      }
    };
    follow();
    return () => {
      live = false;
    };
  }, [following]);

  const start = () =>
    action.run(async () => {
      if (!file) throw new Error('Choose an update file first.');
      seenReboot.current = false;
      setProgress(null);
      setSent(0);
      await upload('/api/version/update', file, setSent);
      setFollowing(true);
      // The progress below says how the update goes: no second verdict beside the button.
    }, '');

  const state = progress ? progress.state : null;
  const percent = progress ? Number(progress.progress) || 0 : 0;
  return html`<section class="card-plain" aria-label="Software update">
    <h2>Software update</h2>
    <form class="form" name="update" onSubmit=${(e) => e.preventDefault()}>
      <div class="field">
        <label for="update-file">Update file</label>
        <input id="update-file" name="update-file" type="file" onChange=${(e) => setFile(e.currentTarget.files[0] || null)} />
      </div>
      <${ActionRow} action=${action} label="Upload and install" name="start-update" onClick=${start} />
    </form>
    ${sent !== null && !following && !progress ? html`<p>Uploading… <progress max="100" value=${sent}></progress> ${sent}%</p>` : ''}
    ${progress
      ? html`<div class="update-progress" role="status" data-state=${state}>
          <p><b>${STATE_TEXT[state] || state}</b> ${state === 'idle' || state === 'error' ? '' : `${percent.toFixed(0)}%`}</p>
          ${state === 'error' ? '' : html`<progress max="100" value=${state === 'reboot' ? 100 : percent}></progress>`}
          ${state === 'reboot' ? html`<p class="muted small">The page reconnects by itself once the box is back.</p>` : ''}
          ${state === 'idle' && seenReboot.current ? html`<p class="done">The update is installed.</p>` : ''}
        </div>`
      : ''}
    ${state === 'error' ? html`<${ErrorNote} message="The box refused or could not install this image. The software in place keeps running." />` : ''}
  </section>`;
}

// How long the page waits for the box to go away and come back after a reboot or reset: a
// box that restarts is back well within this.
const RESTART_BOUND_MS = 180000;
const POLL_MS = 1000;

// Asks a cheap route until the box answers again after it went away, or until the bound: the
// outcome in words, as [done] or [, error].
async function followRestart(shouldStop) {
  const started = Date.now();
  let away = false;
  while (!shouldStop()) {
    const answered = await get('/api/version').then(() => true, () => false);
    if (answered && away) return ['The box is back.'];
    away = away || !answered;
    if (Date.now() - started > RESTART_BOUND_MS) return [, 'No restart seen within 3 minutes: is the box on?'];
    await new Promise((resolve) => setTimeout(resolve, POLL_MS));
  }
  return [];
}

// A restart of the box from a button: the request, then `working` until the box answers again
// and the outcome in its place.
function useRestart(path, working) {
  const action = useAction();
  const live = useRef(true);
  useEffect(() => () => (live.current = false), []);
  // The follow is not awaited: the confirmation closes and the note beside the button follows
  // the box. A refused request (run answers undefined) is not followed.
  const start = async () => {
    if ((await action.run(() => post(path), working)) === undefined) return;
    followRestart(() => !live.current).then(([done, error]) => (error ? action.refuse(error) : done && action.setDone(done)));
  };
  return [action, start];
}

function Power() {
  const [reboot, startReboot] = useRestart('/api/settings/reboot', 'Rebooting…');
  const [reset, startReset] = useRestart('/api/settings/reset', 'Resetting…');
  return html`<section class="card-plain" aria-label="Restart and reset">
    <h2>Restart and reset</h2>
    <${ConfirmButton} label="Reboot the box" question="Reboot the box now? It is offline for about a minute."
      confirmLabel="Reboot" action=${reboot} name="reboot" onConfirm=${startReboot} />
    <${ConfirmButton} label="Factory reset" name="factory-reset"
      question="Delete all settings, the diary, the messages and the sensor history, and restart? This cannot be undone."
      confirmLabel="Reset everything" action=${reset} onConfirm=${startReset} />
  </section>`;
}

// The export is fetched with the login token and saved from memory: a plain link would carry
// no token.
function DiagnosticsDownload() {
  const action = useAction();
  return html`<${ActionRow} action=${action} kind="secondary" label="Download diagnostics" name="download-diagnostics"
    onClick=${() => action.run(async () => {
      const blob = await getBlob('/api/export');
      if (!blob) throw new Error('The box offers no diagnostics export.');
      saveBlob(blob, 'vtc-diagnostics.tar');
    }, 'Downloaded.')} />`;
}

function EventLog() {
  const [log, setLog] = useState(null);
  const [error, setError] = useState('');
  const load = () => get('/api/log').then(setLog).catch((e) => setError(e.message));
  return html`<section class="card-plain" aria-label="Event log">
    <h2>Event log</h2>
    <${DiagnosticsDownload} />
    <button type="button" class="secondary" onClick=${load}>${log ? 'Refresh' : 'Show the event log'}</button>
    <${ErrorNote} message=${error} />
    ${log
      ? html`<ul class="log">${log.map(
          (entry, i) => html`<li key=${i} class=${`level-${entry.verbosity}`}>
            <time>${new Date(entry.timestamp).toLocaleString()}</time> ${entry.message}
            ${entry.detail ? html`<details><summary>Details</summary><pre>${entry.detail}</pre></details>` : ''}
          </li>`,
        )}</ul>`
      : ''}
  </section>`;
}

export function Maintenance() {
  return html`<div class="page">
    <${Clock} />
    <${Update} />
    <${Power} />
    <${EventLog} />
  </div>`;
}
