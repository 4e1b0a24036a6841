// Radio devices: the paired addresses, discovery of devices in range, output tests, probe
// calibration and radio-socket programming.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../html.js';
import { get, post } from '../../api.js';
import { useDraft, loadJson, saveDraft } from '../../drafts.js';
import { NumberField, Toggle, Select, ActionRow, ConfirmButton, Loading, useAction, guarded } from '../../fields.js';

const SLOTS = [
  ['fan', 'Fan'],
  ['light', 'Light'],
  ['hydrosensor', 'Hydro sensor'],
  ['pump1', 'Pump module 1'],
  ['pump2', 'Pump module 2'],
  ['pump3', 'Pump module 3'],
];

function Discovery({ onUse }) {
  const [on, setOn] = useState(false);
  const [found, setFound] = useState([]);
  const action = useAction();
  useEffect(() => {
    if (!on) return undefined;
    const poll = () => get('/api/devices/discovery').then((list) => setFound(list || [])).catch((e) => action.setError(e.message));
    poll();
    const timer = setInterval(poll, 2000);
    return () => clearInterval(timer);
  }, [on]);
  const toggle = (enable) =>
    action.run(async () => {
      await post('/api/devices/discovery', { enable });
      setOn(enable);
      if (!enable) setFound([]);
    }, enable ? 'Searching…' : 'Stopped.');
  return html`<fieldset class="group">
    <legend>Discovery</legend>
    <${ActionRow} action=${action} label=${on ? 'Stop searching' : 'Search for devices'} kind="secondary"
      name="discovery" onClick=${() => toggle(!on)} />
    <ul class="plain">
      ${found.map(
        (device) => html`<li key=${device.address}>
          Type ${device.type}, address ${device.address}
          <select aria-label=${`Use device ${device.address} as`} onChange=${(e) => e.currentTarget.value && onUse(e.currentTarget.value, device.address)}>
            <option value="">Use as…</option>
            ${SLOTS.map(([key, text]) => html`<option value=${key}>${text}</option>`)}
          </select>
        </li>`,
      )}
    </ul>
  </fieldset>`;
}

export function DeviceSettings() {
  const [pairing, setPairing, state] = useDraft('devices', loadJson('/api/devices'));
  const action = useAction();
  if (!pairing) return html`<${Loading} state=${state} />`;
  const set = (key, v) => setPairing((p) => Object.assign({}, p, { [key]: v }));
  return html`<form class="form" name="devices" onSubmit=${(e) => e.preventDefault()}>
    <fieldset class="group">
      <legend>Paired addresses</legend>
      ${SLOTS.map(([key, text]) => html`<${NumberField} key=${key} name=${`device-${key}`} label=${text} step="1" min="0" max="4294967295"
        value=${pairing[key]} saved=${state.saved[key]} onInput=${(v) => set(key, v)} />`)}
      <${ActionRow} action=${action} name="save-devices" draft=${state}
        onClick=${() => action.run(() => saveDraft('devices', (record) => post('/api/devices', record)))} />
    </fieldset>
    <${Discovery} onUse=${set} />
  </form>`;
}

// The board takes a level of 0 to 255; the grower chooses a percentage.
const toLevel = (percent) => Math.round((percent * 255) / 100);

function OutputTest({ path, label }) {
  const [percent, setPercent] = useState(50);
  const action = useAction();
  return html`<div class="row" data-fields>
    <${NumberField} label=${`${label} level`} name=${`test-${label.toLowerCase()}-level`} unit="%" min="0" max="100"
      value=${percent} onInput=${setPercent} />
    <${ActionRow} action=${action} label=${`Test ${label.toLowerCase()}`} kind="secondary"
      onClick=${() => action.run(() => post(path, { pwm: toLevel(percent) }), 'Sent.')} />
  </div>`;
}

function PumpTest() {
  const [run, setRun] = useState({ module: 1, pump: 1, duration: 2 });
  const action = useAction();
  const set = (key, v) => setRun((r) => Object.assign({}, r, { [key]: v }));
  return html`<div class="row" data-fields>
    <${Select} label="Module" value=${run.module} options=${[1, 2, 3].map((n) => [n, `Module ${n}`])} onChange=${(v) => set('module', Number(v))} />
    <${Select} label="Pump" value=${run.pump} options=${[1, 2, 3, 4].map((n) => [n, `Pump ${'ABCD'[n - 1]}`])} onChange=${(v) => set('pump', Number(v))} />
    <${NumberField} label="Run for" unit="s" min="0" max="600" value=${run.duration} onInput=${(v) => set('duration', v)} />
    <${ActionRow} action=${action} label="Run pump" kind="secondary" onClick=${() => action.run(() => post('/api/test/pump', run), 'Sent.')} />
  </div>`;
}

function ProbeCalibration({ path, label, question }) {
  const action = useAction();
  return html`<${ConfirmButton} label=${label} question=${question} confirmLabel="Calibrate now" action=${action}
    onConfirm=${() => action.run(() => post(path), 'Sent to the board.')} />`;
}

export function TestsAndCalibration() {
  return html`<div class="form">
    <fieldset class="group">
      <legend>Output tests</legend>
      <${OutputTest} path="/api/test/lights" label="Lights" />
      <${OutputTest} path="/api/test/fan" label="Fan" />
      <${PumpTest} />
    </fieldset>
    <fieldset class="group">
      <legend>Probe calibration</legend>
      <${ProbeCalibration} path="/api/calibration/ph7" label="Calibrate pH 7" question="Is the pH probe in the pH 7 solution?" />
      <${ProbeCalibration} path="/api/calibration/ph4" label="Calibrate pH 4" question="Is the pH probe in the pH 4 solution?" />
      <${ProbeCalibration} path="/api/calibration/ec14" label="Calibrate EC 1.4" question="Is the EC probe in the 1.4 mS/cm solution?" />
    </fieldset>
  </div>`;
}

export function RadioProgramming() {
  const [mode, setMode] = useState({ enabled: false, zkt: false });
  const [channel, setChannel] = useState(1);
  const action = useAction();
  const sendMode = (next) =>
    action.run(async () => {
      await post('/api/programming/mode', { enabled: next.enabled ? 1 : 0, zkt_mode: next.zkt ? 1 : 0 });
      setMode(next);
    }, next.enabled ? 'Programming mode on.' : 'Programming mode off.');
  return html`<div class="form">
    <${Toggle} label="Radio sockets of the ZKT kind" checked=${mode.zkt} onChange=${(zkt) => setMode(Object.assign({}, mode, { zkt }))} />
    <${ActionRow} action=${action} kind="secondary" label=${mode.enabled ? 'Leave programming mode' : 'Enter programming mode'}
      onClick=${() => sendMode(Object.assign({}, mode, { enabled: !mode.enabled }))} />
    <div class="row">
      <${NumberField} label="Channel" name="radio-channel" step="1" min="0" max="255" value=${channel} onInput=${setChannel} />
      <button type="button" class="secondary" name="radio-on"
        onClick=${guarded(action, () => action.run(() => post('/api/programming/channel', { channel, value: 1 }), 'Sent on.'))}>On</button>
      <button type="button" class="secondary" name="radio-off"
        onClick=${guarded(action, () => action.run(() => post('/api/programming/channel', { channel, value: 0 }), 'Sent off.'))}>Off</button>
    </div>
  </div>`;
}
