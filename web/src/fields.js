// Form building blocks: labelled inputs that keep what was typed, a save button with the error
// answer shown right beside it, and a confirmation step for actions that cannot be undone.
import { useRef, useState } from 'preact/hooks';
import { html } from './html.js';
import { placeName, settleConflict } from './drafts.js';

let nextId = 0;
const uid = () => `f${++nextId}`;

// A field whose value differs from what the box holds (`saved`, when the form passes it) says
// so beside its label.
const differs = (value, saved) => saved !== undefined && JSON.stringify(value) !== JSON.stringify(saved);
const unsavedMark = (value, saved) => (differs(value, saved) ? html` <span class="unsaved-mark" data-unsaved>not saved</span>` : '');

export function TextField({ label, value, onInput, type = 'text', name, autocomplete, placeholder, saved }) {
  const [id] = useState(uid);
  return html`<div class="field">
    <label for=${id}>${label}${unsavedMark(value, saved)}</label>
    <input id=${id} name=${name} type=${type} value=${value == null ? '' : value}
      autocomplete=${autocomplete} placeholder=${placeholder}
      onInput=${(e) => onInput(e.currentTarget.value)} />
  </div>`;
}

export function TextArea({ label, value, onInput, name, saved }) {
  const [id] = useState(uid);
  return html`<div class="field">
    <label for=${id}>${label}${unsavedMark(value, saved)}</label>
    <textarea id=${id} name=${name} rows="3" value=${value || ''}
      onInput=${(e) => onInput(e.currentTarget.value)}></textarea>
  </div>`;
}

// The ranges a field takes when its caller names none, by unit: what the grower could mean.
const UNIT_RANGES = {
  '°C': [-20, 60],
  '%': [0, 100],
  ppm: [0, 5000],
  min: [0, 1440],
  s: [0, 3600],
  hours: [0, 8760],
};
const DECIMAL = /^[+-]?(\d+([.,]\d*)?|[.,]\d+)$/;

// What a typed number text means: { value } or { error } (a message for the grower). A comma is a
// decimal mark; exponents, blanks inside and anything outside [min, max] are refused.
// What a whole number is called in a refusal, by unit: "whole minutes", "whole %".
const WHOLE = { min: 'whole minutes', s: 'whole seconds', hours: 'whole hours', '%': 'whole %' };

export function readNumber(text, { min, max, integer, unit, why } = {}) {
  const typed = String(text).trim();
  if (typed === '') return { error: 'Enter a number.' };
  if (!DECIMAL.test(typed)) return { error: 'Enter a plain number, e.g. 1.5.' };
  const value = Number(typed.replace(',', '.'));
  const range = min != null && max != null ? ` from ${min} to ${max}` : min != null ? ` of at least ${min}` : max != null ? ` of at most ${max}` : '';
  if (integer && !Number.isInteger(value)) return { error: `Enter ${WHOLE[unit] || 'a whole number'}${range}.` };
  if ((min != null && value < min) || (max != null && value > max)) return { error: `Enter a number${range}${why ? `: ${why}` : ''}.` };
  return { value };
}

// The box keeps many values as 32-bit floats and answers them widened (1.8 as
// 1.7999999523162842): shown in the shortest text that is the same 32-bit float.
export function numberText(value) {
  if (value == null || value === '') return '';
  if (Number.isInteger(value) || !Number.isFinite(value)) return String(value);
  for (let digits = 1; digits < 17; digits++) {
    const short = Number(value.toPrecision(digits));
    if (Math.fround(short) === Math.fround(value)) return String(short);
  }
  return String(value);
}

const numberOrNull = (v) => (v === undefined || v === null || v === '' ? null : Number(v));

// A number input that shows exactly what is typed until the field is left. Each entry that is
// a number in range is handed on; any other is marked at the field and handed on never, and
// the form's save button refuses to send while a field is marked. With a scale the field shows
// value × scale (rounded to `decimals` when given) and hands on the typed number ÷ scale; min
// and max are of the shown number; `why` says why the range is what it is.
export function NumberField({ label, value, onInput, step, min, max, unit, name, integer, scale = 1, decimals, why, saved }) {
  const [id] = useState(uid);
  const [text, setText] = useState(null);
  const [error, setError] = useState('');
  const handed = useRef(value);
  const [low, high] = UNIT_RANGES[unit] || [];
  const limits = {
    min: numberOrNull(min) ?? (low ?? -1e6),
    max: numberOrNull(max) ?? (high ?? 1e6),
    integer: integer || String(step) === '1',
    unit,
    why,
  };
  // A value set from elsewhere (a reload, a discovered device) replaces the typed text.
  const own = text !== null && (value === handed.current || error);
  const scaled = value == null || value === '' || scale === 1 ? value : value * scale;
  const shown = own ? text : decimals != null && typeof scaled === 'number' ? String(Number(scaled.toFixed(decimals))) : numberText(scaled);
  return html`<div class=${error ? 'field invalid' : 'field'}>
    <label for=${id}>${label}${unit ? html` <span class="unit">(${unit})</span>` : ''}${unsavedMark(value, saved)}</label>
    <input id=${id} name=${name} type="text" inputmode="decimal" autocomplete="off" value=${shown}
      aria-invalid=${error ? 'true' : undefined} aria-describedby=${error ? `${id}-error` : undefined}
      data-label=${label}
      onInput=${(e) => {
        const typed = e.currentTarget.value;
        setText(typed);
        const read = readNumber(typed, limits);
        setError(read.error || '');
        if (read.error) return;
        handed.current = scale === 1 ? read.value : read.value / scale;
        onInput(handed.current);
      }}
      onBlur=${() => !error && setText(null)} />
    ${error ? html`<span class="field-error" id=${`${id}-error`} role="alert">${error}</span>` : ''}
  </div>`;
}

// The first field of the form around `element` that holds an entry it refused, or null. A part
// marked data-fields (one output test of several) is a form of its own.
export function refusedField(element) {
  const form = element && element.closest('[data-fields], form, .form');
  return form ? form.querySelector('[aria-invalid=true]') : null;
}

// A field's label with the groups around it ("Heater › Day › Switch on at"): many fields share
// a label.
function fieldPath(field) {
  const names = [field.getAttribute('data-label') || 'the marked field'];
  for (let group = field.closest('fieldset'); group; group = group.parentElement.closest('fieldset')) {
    const legend = group.querySelector(':scope > legend');
    if (legend) names.unshift(legend.textContent);
  }
  return names.join(' › ');
}

export function Toggle({ label, checked, onChange, name, saved }) {
  return html`<label class="toggle">
    <input type="checkbox" name=${name} checked=${!!checked}
      onChange=${(e) => onChange(e.currentTarget.checked)} />
    <span>${label}${unsavedMark(checked, saved)}</span>
  </label>`;
}

export function Select({ label, value, options, onChange, name, saved }) {
  const [id] = useState(uid);
  return html`<div class="field">
    <label for=${id}>${label}${unsavedMark(value, saved)}</label>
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
export function TimeField({ label, seconds, onInput, withSeconds, name, saved }) {
  const [id] = useState(uid);
  return html`<div class="field">
    <label for=${id}>${label}${unsavedMark(seconds, saved)}</label>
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
  // Refuses before anything is sent.
  const refuse = (message) => {
    setDone('');
    setError(message);
  };
  return { busy, error, done, run, setError, setDone, refuse };
}

// Runs onClick unless a field of the button's form holds an entry it refused.
export function guarded(action, onClick) {
  return (event) => {
    const field = refusedField(event.currentTarget);
    if (!field) return onClick(event);
    action.refuse(`Nothing was sent: correct "${fieldPath(field)}" first.`);
    field.focus();
    return undefined;
  };
}

// A plain text of a value for the grower: numbers as the box means them.
const valueText = (value) => (typeof value === 'number' ? numberText(value) : JSON.stringify(value));

// What changed on the box since the form was loaded, with the grower's two ways on: take the
// box's values (their own edits go), or keep their own and save them over the box's.
function Conflict({ draft, retry }) {
  const { key, conflict } = draft;
  return html`<div class="confirm" role="alert" data-conflict>
    <ul>${conflict.changes.map(([path, before, now]) => html`<li><b>${placeName(path)}</b>: ${valueText(now)} on the box, ${valueText(before)} when loaded</li>`)}</ul>
    <div class="actions">
      <button type="button" class="secondary" name="take-box-values" onClick=${() => settleConflict(key, false)}>Take the box's values</button>
      <button type="button" class="danger" name="keep-own-values" onClick=${(event) => {
        settleConflict(key, true);
        retry(event);
      }}>Save mine anyway</button>
    </div>
  </div>`;
}

// The save button of a form; with `draft` (the state of useDraft) it also shows a save held
// back by a change on the box. (The section's title says when it holds unsaved changes.)
export function ActionRow({ action, label = 'Save', onClick, kind = 'primary', name, draft }) {
  const click = guarded(action, onClick);
  return html`<div class="actions">
    <button type="button" class=${kind} name=${name} disabled=${action.busy} onClick=${click}>
      ${action.busy ? 'Working…' : label}
    </button>
    ${action.done && !action.error ? html`<span class="done" role="status">${action.done}</span>` : ''}
    <${ErrorNote} message=${action.error} />
    ${draft && draft.conflict ? html`<${Conflict} draft=${draft} retry=${click} />` : ''}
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
