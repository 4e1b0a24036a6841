// The nutrient doser: targets and dose lists of its three rules, mixing times, the spacing of
// doses, and the run time of each pump per unit of dosage.
import { html } from '../../html.js';
import { post } from '../../api.js';
import { useDraft, loadJson, setAt, getAt, saveDraft } from '../../drafts.js';
import { NumberField, Toggle, Select, ActionRow, Loading, useAction } from '../../fields.js';

// Key, title, target label, and the target's unit and range.
const RULES = [
  ['ecup', 'Raise EC', 'Target EC', 'mS/cm', 0, 10],
  ['phup', 'Raise pH', 'Target pH (dose below)', 'pH', 0, 14],
  ['phdown', 'Lower pH', 'Target pH (dose above)', 'pH', 0, 14],
];
const MODULES = [1, 2, 3].map((n) => [n, String(n)]);
const PUMPS = [1, 2, 3, 4].map((n) => [n, 'ABCD'[n - 1]]);

// The box waits the spacing less one minute before it decides again, and the probe reads the
// reservoir well only once a dose has mixed in: less than this leaves no real rest.
const MIN_SPACING = 5;

function DoseList({ dose, path, onSet }) {
  return html`<div class="dose-list">
    ${dose.map(
      (entry, i) => html`<div class="row dose" key=${i}>
        <${Select} label="Module" value=${entry.module_num} options=${MODULES} onChange=${(v) => onSet([...path, i, 'module_num'], Number(v))} />
        <${Select} label="Pump" value=${entry.pump_num} options=${PUMPS} onChange=${(v) => onSet([...path, i, 'pump_num'], Number(v))} />
        <${NumberField} label="Dosage" unit="units" min="0" max="100" value=${entry.dosage} onInput=${(v) => onSet([...path, i, 'dosage'], v)} />
        <button type="button" class="secondary small" aria-label="Remove pump"
          onClick=${() => onSet(path, dose.filter((_, j) => j !== i))}>✕</button>
      </div>`,
    )}
    <button type="button" class="secondary small"
      onClick=${() => onSet(path, [...dose, { module_num: 1, pump_num: 1, dosage: 1 }])}>Add pump</button>
  </div>`;
}

export function DoserSettings() {
  const [doser, setDoser, state] = useDraft('doser', loadJson('/api/settings/doser'));
  const action = useAction();
  if (!doser) return html`<${Loading} state=${state} />`;
  const onSet = (path, v) => setDoser((d) => setAt(d, path, v));
  const was = (path) => getAt(state.saved, path);
  return html`<form class="form" name="doser" onSubmit=${(e) => e.preventDefault()}>
    ${RULES.map(
      ([key, title, targetLabel, unit, min, max]) => html`<fieldset class="group" key=${key}>
        <legend>${title}</legend>
        <${Toggle} label="Enabled" checked=${doser[key].enabled} saved=${was([key, 'enabled'])} onChange=${(v) => onSet([key, 'enabled'], v)} />
        <${NumberField} label=${targetLabel} name=${`doser-${key}-target`} unit=${unit} min=${min} max=${max} value=${doser[key].target} saved=${was([key, 'target'])} onInput=${(v) => onSet([key, 'target'], v)} />
        <${DoseList} dose=${doser[key].dose} path=${[key, 'dose']} onSet=${onSet} />
      </fieldset>`,
    )}
    <fieldset class="group">
      <legend>Mixing and spacing</legend>
      <${Toggle} label="Mix" checked=${doser.mix} saved=${was(['mix'])} onChange=${(v) => onSet(['mix'], v)} />
      <div class="row">
        <${NumberField} label="Premix" unit="s" value=${doser.premix} saved=${was(['premix'])} onInput=${(v) => onSet(['premix'], v)} />
        <${NumberField} label="Postmix" unit="s" value=${doser.postmix} saved=${was(['postmix'])} onInput=${(v) => onSet(['postmix'], v)} />
      </div>
      <${NumberField} label="Minimum time between doses" name="doser-interval" unit="min" min=${MIN_SPACING} max="1440"
        why="the probe needs time after mixing" value=${doser.interval} saved=${was(['interval'])} onInput=${(v) => onSet(['interval'], v)} />
    </fieldset>
    <${ActionRow} action=${action} name="save-doser" draft=${state}
      onClick=${() => action.run(() => saveDraft('doser', (record) => post('/api/settings/doser', record)))} />
  </form>`;
}

export function DoserCalibration() {
  const [calibration, setCalibration, state] = useDraft('doser_calibration', loadJson('/api/settings/doser_calibration'));
  const action = useAction();
  if (!calibration) return html`<${Loading} state=${state} />`;
  return html`<form class="form" name="doser-calibration" onSubmit=${(e) => e.preventDefault()}>
    <p class="muted small">Seconds each pump runs per unit of dosage.</p>
    ${['module1', 'module2', 'module3'].map(
      (module, m) => html`<fieldset class="group" key=${module}>
        <legend>Module ${m + 1}</legend>
        <div class="row four">
          ${['pump1', 'pump2', 'pump3', 'pump4'].map(
            (pump, p) => html`<${NumberField} key=${pump} label=${`Pump ${'ABCD'[p]}`} unit="s" min="0" max="600" value=${calibration[module][pump]}
              onInput=${(v) => setCalibration((c) => setAt(c, [module, pump], v))} />`,
          )}
        </div>
      </fieldset>`,
    )}
    <${ActionRow} action=${action} name="save-calibration" draft=${state}
      onClick=${() => action.run(() => saveDraft('doser_calibration', (record) => post('/api/settings/doser_calibration', record)))} />
  </form>`;
}
