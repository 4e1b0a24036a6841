// Form building blocks: labelled inputs that keep what was typed, a save button with the error
// answer shown right beside it, and a confirmation step for actions that cannot be undone.
import { useState } from 'preact/hooks';
import { html } from './html.js';

let nextId = 0;
const uid = () => `f${++nextId}`;

export function TextField({ label, value, onInput, type = 'text', name, autocomplete, placeholder }) {
  const [id] = useState(uid);
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <input id=${id} name=${name} type=${type} value=${value == null ? '' : value}
      autocomplete=${autocomplete} placeholder=${placeholder}
      onInput=${(e) => onInput(e.currentTarget.value)} />
  </div>`;
}

export function TextArea({ label, value, onInput, name }) {
  const [id] = useState(uid);
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <textarea id=${id} name=${name} rows="3" value=${value || ''}
      onInput=${(e) => onInput(e.currentTarget.value)}></textarea>
  </div>`;
}

// A number input that keeps the typed text while it is not yet a number ("-", "1."), and hands
// on a number once it is one.
export function NumberField({ label, value, onInput, step = 'any', min, max, unit, name }) {
  const [id] = useState(uid);
  const [text, setText] = useState(null);
  const shown = text !== null && Number(text) === value ? text : value == null ? '' : String(value);
  return html`<div class="field">
    <label for=${id}>${label}${unit ? html` <span class="unit">(${unit})</span>` : ''}</label>
    <input id=${id} name=${name} type="number" inputmode="decimal" step=${step} min=${min} max=${max}
      value=${shown}
      onInput=${(e) => {
        const typed = e.currentTarget.value;
        setText(typed);
        if (typed !== '' && !Number.isNaN(Number(typed))) onInput(Number(typed));
      }} />
  </div>`;
}

export function Toggle({ label, checked, onChange, name }) {
  return html`<label class="toggle">
    <input type="checkbox" name=${name} checked=${!!checked}
      onChange=${(e) => onChange(e.currentTarget.checked)} />
    <span>${label}</span>
  </label>`;
}

export function Select({ label, value, options, onChange, name }) {
  const [id] = useState(uid);
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <select id=${id} name=${name} value=${String(value)}
      onChange=${(e) => onChange(e.currentTarget.value)}>
      ${options.map(([v, text]) => html`<option value=${String(v)}>${text}</option>`)}
    </select>
  </div>`;
}

const pad = (n) => String(n).padStart(2, '0');

export function secondsToClock(seconds, withSeconds) {
  const s = Math.max(0, Math.floor(seconds || 0));
  const text = `${pad(Math.floor(s / 3600) % 24)}:${pad(Math.floor(s / 60) % 60)}`;
  return withSeconds ? `${text}:${pad(s % 60)}` : text;
}

export function clockToSeconds(text) {
  const [h = 0, m = 0, s = 0] = text.split(':').map(Number);
  return h * 3600 + m * 60 + s;
}

// A time of day stored as seconds after midnight.
export function TimeField({ label, seconds, onInput, withSeconds, name }) {
  const [id] = useState(uid);
  return html`<div class="field">
    <label for=${id}>${label}</label>
    <input id=${id} name=${name} type="time" step=${withSeconds ? 1 : 60}
      value=${secondsToClock(seconds, withSeconds)}
      onInput=${(e) => e.currentTarget.value && onInput(clockToSeconds(e.currentTarget.value))} />
  </div>`;
}

export function ErrorNote({ message }) {
  return message ? html`<p class="error" role="alert">${message}</p>` : null;
}

// Runs an action from a button: busy while it runs, its error shown beside the button, a short
// note when it succeeded. Nothing the form holds is touched on failure.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [done, setDone] = useState('');
  const run = async (action, doneText = 'Saved.') => {
    setBusy(true);
    setError('');
    setDone('');
    try {
      const result = await action();
      setDone(doneText);
      return result;
    } catch (failure) {
      setError(failure.message || String(failure));
      return undefined;
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, done, run, setError };
}

export function ActionRow({ action, label = 'Save', onClick, kind = 'primary', name }) {
  return html`<div class="actions">
    <button type="button" class=${kind} name=${name} disabled=${action.busy} onClick=${onClick}>
      ${action.busy ? 'Working…' : label}
    </button>
    ${action.done && !action.error ? html`<span class="done" role="status">${action.done}</span>` : ''}
    <${ErrorNote} message=${action.error} />
  </div>`;
}

// A button that asks once more before it runs its action.
export function ConfirmButton({ label, question, confirmLabel = 'Yes, do it', onConfirm, action, name }) {
  const [asking, setAsking] = useState(false);
  if (!asking) {
    return html`<div class="actions">
      <button type="button" class="danger" name=${name} onClick=${() => setAsking(true)}>${label}</button>
      ${action && action.done && !action.error ? html`<span class="done" role="status">${action.done}</span>` : ''}
      <${ErrorNote} message=${action && action.error} />
    </div>`;
  }
  return html`<div class="confirm" role="alertdialog">
    <p>${question}</p>
    <div class="actions">
      <button type="button" class="danger" name="confirm" disabled=${action && action.busy}
        onClick=${async () => {
          await onConfirm();
          setAsking(false);
        }}>${confirmLabel}</button>
      <button type="button" class="secondary" onClick=${() => setAsking(false)}>Cancel</button>
    </div>
  </div>`;
}

export function Loading({ state }) {
  if (state.loadError) {
    return html`<div><${ErrorNote} message=${state.loadError} />
      <button type="button" class="secondary" onClick=${state.reload}>Try again</button></div>`;
  }
  return html`<p class="muted">Loading…</p>`;
}
