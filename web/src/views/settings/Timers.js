// The switching timers: periodic (minutes of each cycle, in the day or night phase) or daily
// time windows. The board takes seven.
import { html } from '../../html.js';
import { post } from '../../api.js';
import { useDraft, loadJson, setAt, saveDraft } from '../../drafts.js';
import { NumberField, TextField, Toggle, TimeField, ActionRow, Loading, useAction, secondsToClock } from '../../fields.js';

export const MAX_TIMERS = 7;

const newTimer = (index) => ({
  name: `Timer ${index + 1}`,
  enabled: true,
  periodic: true,
  day: true,
  night: false,
  period: 60,
  duration: 15,
  timepoints: [],
});

function TimerEditor({ timer, index, onSet, onRemove }) {
  const set = (key, value) => onSet([index, key], value);
  return html`<fieldset class="group timer" data-timer=${index}>
    <legend>${timer.name || `Timer ${index + 1}`}</legend>
    <${TextField} label="Name" name=${`timer-${index}-name`} value=${timer.name} onInput=${(v) => set('name', v)} />
    <${Toggle} label="Enabled" name=${`timer-${index}-enabled`} checked=${timer.enabled} onChange=${(v) => set('enabled', v)} />
    <div class="segmented" role="radiogroup" aria-label="Kind">
      <label><input type="radio" name=${`timer-${index}-kind`} checked=${timer.periodic}
        onChange=${() => set('periodic', true)} /> Periodic</label>
      <label><input type="radio" name=${`timer-${index}-kind`} checked=${!timer.periodic}
        onChange=${() => set('periodic', false)} /> Time windows</label>
    </div>
    ${timer.periodic
      ? html`<div class="row">
          <${NumberField} label="Every" unit="min" step="1" min="1" max="1440" name=${`timer-${index}-period`}
            value=${timer.period} onInput=${(v) => set('period', v)} />
          <${NumberField} label="On for" unit="min" step="1" min="0" max="1440" name=${`timer-${index}-duration`}
            value=${timer.duration} onInput=${(v) => set('duration', v)} />
        </div>
        <${Toggle} label="In the day phase" checked=${timer.day} onChange=${(v) => set('day', v)} />
        <${Toggle} label="In the night phase" checked=${timer.night} onChange=${(v) => set('night', v)} />`
      : html`<div>
          ${timer.timepoints.map(
            (point, p) => html`<div class="row window" key=${p}>
              <${TimeField} label="On" seconds=${point.on} onInput=${(v) => onSet([index, 'timepoints', p, 'on'], v)} />
              <${TimeField} label="Off" seconds=${point.off} onInput=${(v) => onSet([index, 'timepoints', p, 'off'], v)} />
              <button type="button" class="secondary small"
                onClick=${() => set('timepoints', timer.timepoints.filter((_, i) => i !== p))}>Remove window</button>
            </div>`,
          )}
          <button type="button" class="secondary small"
            onClick=${() => set('timepoints', [...timer.timepoints, { on: 8 * 3600, off: 20 * 3600 }])}>Add window</button>
        </div>`}
    <button type="button" class="secondary small danger-text" onClick=${onRemove}>Remove timer</button>
  </fieldset>`;
}

// The board switches a daily window on at its start and off at its end within one day, so a
// window that ends at or before its start would never switch.
function unswitchableWindow(timers) {
  for (const timer of timers) {
    if (timer.periodic) continue;
    const window = timer.timepoints.find((point) => point.off <= point.on);
    if (window) {
      return `"${timer.name}": the window ${secondsToClock(window.on)} – ${secondsToClock(window.off)} would never switch. ` +
        'A window must end after it starts on the same day: split one that runs over midnight in two (e.g. 20:00 – 23:59 and 00:00 – 08:00).';
    }
  }
  return '';
}

export function TimerSettings() {
  const [timers, setTimers, state] = useDraft('timers', loadJson('/api/settings/timers'));
  const action = useAction();
  if (!timers) return html`<${Loading} state=${state} />`;
  const list = timers || [];
  return html`<form class="form" name="timers" onSubmit=${(e) => e.preventDefault()}>
    ${list.length === 0 ? html`<p class="muted">No timers yet.</p>` : ''}
    ${list.map(
      (timer, index) => html`<${TimerEditor} key=${index} timer=${timer} index=${index}
        onSet=${(path, v) => setTimers((t) => setAt(t, path, v))}
        onRemove=${() => setTimers((t) => t.filter((_, i) => i !== index))} />`,
    )}
    <button type="button" class="secondary" name="add-timer" disabled=${list.length >= MAX_TIMERS}
      onClick=${() => setTimers((t) => [...t, newTimer(t.length)])}>Add timer</button>
    ${list.length >= MAX_TIMERS ? html`<p class="muted small">The board takes ${MAX_TIMERS} timers.</p>` : ''}
    <${ActionRow} action=${action} name="save-timers" draft=${state} onClick=${() => action.run(async () => {
      const reason = unswitchableWindow(list);
      if (reason) throw new Error(reason);
      await saveDraft('timers', (record) => post('/api/settings/timers', record));
    })} />
  </form>`;
}
