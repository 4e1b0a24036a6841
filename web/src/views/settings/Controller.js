// The climate-control record the board runs its control loops from, edited field by field.
// The box answers the record with a numeric timestamp and wants a text one back: a save stamps
// the record with the current time, which also tells the board that it is newer.
import { html } from '../../html.js';
import { get, post } from '../../api.js';
import { useDraft, setAt, getAt, saveDraft } from '../../drafts.js';
import { NumberField, Select, Toggle, TimeField, ActionRow, Loading, useAction } from '../../fields.js';
import { label, fanModeName, FAN_MODES, CONTROL_SPEED } from '../../labels.js';

const KEY = 'controller';

// The unit and range of a value, from its group and key: what the board can hold and a grower
// could mean.
const TEMPERATURE = ['°C', -20, 60];
const PERCENT = ['%', 0, 100];
function unitOf(path) {
  const [group] = path;
  const key = path[path.length - 1];
  if (key === 'powerlevel' || (key.includes('speed') && key !== 'controlspeed') || (key === 'max' && group === 'lights')) return PERCENT;
  if (['sunrise', 'sunset', 'interval', 'duration'].includes(key)) return ['min', 0, 1440];
  if (key === 'limit' || key.endsWith('limit') || path.includes('temperature')) return TEMPERATURE;
  if (path.includes('humidity') || group === 'dehumidifier' || group === 'humidifier') return PERCENT;
  if (group === 'co2') return ['ppm', 0, 5000];
  if (['heater', 'cooler', 'chiller'].includes(group)) return TEMPERATURE;
  return ['', -1e6, 1e6];
}

// The values the board's record keeps as whole numbers (the rest are 32-bit floats): a
// fraction typed there would be cut off on the way, so it is refused at the field.
const WHOLE = new Set(['heater.day.powerlevel', 'heater.night.powerlevel', 'co2.interval', 'co2.duration']);

const HIDDEN = new Set(['timers', 'timestamp', 'ook_code']);

// Switches first, then the fan mode, then single values (a switch-on point before its
// switch-off point), then groups (day before night).
const FIRST = ['enabled', 'on', 'off', 'day', 'night'];
function orderedKeys(node) {
  const kind = (key) => (key === 'enabled' ? 0 : typeof node[key] === 'boolean' || key === 'mode' ? 1 : typeof node[key] === 'object' ? 3 : 2);
  const place = (key) => (FIRST.includes(key) ? FIRST.indexOf(key) : FIRST.length);
  return Object.keys(node)
    .filter((key) => !HIDDEN.has(key))
    .sort((a, b) => kind(a) - kind(b) || place(a) - place(b));
}

function Node({ node, path, onSet, saved }) {
  return orderedKeys(node).map((key) => {
    const value = node[key];
    const at = [...path, key];
    const name = at.join('.');
    const was = getAt(saved, at);
    if (path.length === 1 && path[0] === 'daynight') {
      return html`<${TimeField} key=${name} name=${name} label=${key === 'day' ? 'Day starts' : 'Night starts'}
        seconds=${value} saved=${was} onInput=${(v) => onSet(at, v)} />`;
    }
    if (typeof value === 'boolean') {
      return html`<${Toggle} key=${name} name=${name} label=${label(key)} checked=${value} saved=${was} onChange=${(v) => onSet(at, v)} />`;
    }
    if (typeof value === 'number' && key === 'mode') {
      // By name; a stored number the page has no name for stays as it is until another is picked.
      const options = FAN_MODES.some(([mode]) => mode === value) ? FAN_MODES : [...FAN_MODES, [value, fanModeName(value)]];
      return html`<${Select} key=${name} name=${name} label=${label(key)} value=${value} options=${options} saved=${was}
        onChange=${(v) => onSet(at, Number(v))} />`;
    }
    if (typeof value === 'number' && key === 'controlspeed') {
      return html`<${NumberField} key=${name} name=${name} label=${label(key)} unit=${CONTROL_SPEED.unit} min="0" max="100"
        scale=${CONTROL_SPEED.scale} decimals=${CONTROL_SPEED.decimals} value=${value} saved=${was} onInput=${(v) => onSet(at, v)} />`;
    }
    if (typeof value === 'number') {
      const [unit, min, max] = unitOf(at);
      return html`<${NumberField} key=${name} name=${name} label=${label(key)} unit=${unit} min=${min} max=${max}
        integer=${WHOLE.has(name)} value=${value} saved=${was} onInput=${(v) => onSet(at, v)} />`;
    }
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      return html`<fieldset key=${name} class=${path.length === 0 ? 'group' : 'subgroup'}>
        <legend>${label(key)}</legend>
        <${Node} node=${value} path=${at} onSet=${onSet} saved=${saved} />
      </fieldset>`;
    }
    return null;
  });
}

export function ControllerSettings() {
  // Every save renews the timestamp (below): the one loaded is no value of the grower's.
  const [draft, setDraft, state] = useDraft(KEY, async () => Object.assign(await get('/api/settings/controller'), { timestamp: 0 }));
  const action = useAction();
  if (!draft) return html`<${Loading} state=${state} />`;
  const save = () =>
    action.run(() => saveDraft(KEY, (record) => post('/api/settings/controller', Object.assign({}, record, { timestamp: String(Date.now()) }))));
  return html`<form class="form" name="controller" onSubmit=${(e) => e.preventDefault()}>
    <${Node} node=${draft} path=${[]} saved=${state.saved} onSet=${(path, v) => setDraft((d) => setAt(d, path, v))} />
    <${ActionRow} action=${action} onClick=${save} name="save-controller" draft=${state} />
  </form>`;
}
