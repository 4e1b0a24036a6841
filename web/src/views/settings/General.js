// The box's name and description, the grower's climate notes, mail and login.
import { html } from '../../html.js';
import { get, post, securitySaved } from '../../api.js';
import { useDraft, loadJson, setAt, getAt, saveDraft, markSaved } from '../../drafts.js';
import { TextField, TextArea, NumberField, Toggle, Select, ActionRow, Loading, useAction } from '../../fields.js';

export function SystemSettings() {
  const [system, setSystem, state] = useDraft('system', loadJson('/api/settings/system'));
  const action = useAction();
  if (!system) return html`<${Loading} state=${state} />`;
  const set = (key, v) => setSystem((s) => Object.assign({}, s, { [key]: v }));
  const save = () =>
    action.run(() =>
      saveDraft('system', (record) =>
        post('/api/settings/system', {
          name: record.name,
          description: record.description,
          advanced_mode: record.advanced_mode,
          configured: record.configured,
          webcamrotation: record.webcamrotation,
        }),
      ),
    );
  return html`<form class="form" name="system" onSubmit=${(e) => e.preventDefault()}>
    <${TextField} label="Name" name="name" value=${system.name} saved=${state.saved.name} onInput=${(v) => set('name', v)} />
    <${TextArea} label="Description" name="description" value=${system.description} saved=${state.saved.description} onInput=${(v) => set('description', v)} />
    <p class="muted small">Hardware id: ${system.hwid}</p>
    <${ActionRow} action=${action} name="save-system" onClick=${save} draft=${state} />
  </form>`;
}

const NOTES_ONLY =
  'These values are notes kept for you: the box stores them and does not switch by them. What the board switches by ' +
  '(day and night start, heater, cooler, humidity, lights, fan and CO₂) is set in the section “Climate control” above.';

// The simple climate targets are stored for the grower only: the board switches by the climate
// control form, so this form says so and never claims to have changed the box.
export function ClimateSettings() {
  const [climate, setClimate, state] = useDraft('climate', loadJson('/api/settings/climate'));
  const action = useAction();
  if (!climate) return html`<${Loading} state=${state} />`;
  const set = (path, v) => setClimate((c) => setAt(c, path, v));
  const number = (path, text, unit, step) =>
    html`<${NumberField} label=${text} unit=${unit} step=${step} name=${`climate-${path.join('.')}`}
      value=${getAt(climate, path)} saved=${getAt(state.saved, path)} onInput=${(v) => set(path, v)} />`;
  return html`<form class="form" name="climate" onSubmit=${(e) => e.preventDefault()}>
    <p class="note" data-notes-only>${NOTES_ONLY}</p>
    <${Toggle} label="Tent" checked=${climate.is_tent} onChange=${(v) => set(['is_tent'], v)} />
    <fieldset class="group"><legend>Day</legend>
      <div class="row">${number(['day', 'temperature'], 'Temperature', '°C')}${number(['day', 'humidity'], 'Humidity', '%')}</div>
    </fieldset>
    <fieldset class="group"><legend>Night</legend>
      <div class="row">${number(['night', 'temperature'], 'Temperature', '°C')}${number(['night', 'humidity'], 'Humidity', '%')}</div>
    </fieldset>
    <fieldset class="group"><legend>Lights</legend>
      <${Toggle} label="Has lights" checked=${climate.has_lights} onChange=${(v) => set(['has_lights'], v)} />
      <${Toggle} label="Control the lights" checked=${climate.enable_lights} onChange=${(v) => set(['enable_lights'], v)} />
      <div class="row">${number(['lights', 'sunrise'], 'Sunrise', 'min')}${number(['lights', 'sunset'], 'Sunset', 'min')}</div>
      ${number(['lights', 'maxtemp'], 'Dim above', '°C')}
    </fieldset>
    <fieldset class="group"><legend>Fan</legend>
      ${number(['fan', 'min_speed'], 'Minimum speed', '%')}
      <div class="row">${number(['fan', 'max_speed_day'], 'Maximum by day', '%')}${number(['fan', 'max_speed_night'], 'Maximum by night', '%')}</div>
    </fieldset>
    <fieldset class="group"><legend>CO₂</legend>
      <${Toggle} label="Has CO₂" checked=${climate.has_co2} onChange=${(v) => set(['has_co2'], v)} />
      <${Toggle} label="Control CO₂" checked=${climate.enable_co2} onChange=${(v) => set(['enable_co2'], v)} />
      <div class="row">${number(['co2'], 'Target', 'ppm', 1)}${number(['co2fan'], 'Fan while dosing', '%', 1)}</div>
    </fieldset>
    <${ActionRow} action=${action} name="save-climate" label="Keep these notes" draft=${state}
      onClick=${() => action.run(() => saveDraft('climate', (record) => post('/api/settings/climate', record)), 'Notes kept. The board does not use them.')} />
  </form>`;
}

const ENCRYPTION = [
  ['1', 'STARTTLS (port 587)'],
  ['2', 'TLS (port 465)'],
  ['0', 'None (port 25)'],
];
const HOUR = 3600000;

export function MailSettings() {
  const [mail, setMail, state] = useDraft('email', loadJson('/api/settings/email'));
  const action = useAction();
  const test = useAction();
  if (!mail) return html`<${Loading} state=${state} />`;
  const set = (key, v) => setMail((m) => Object.assign({}, m, { [key]: v }));
  const body = (record) =>
    Object.assign({}, record, { encryption: String(record.encryption), statusinterval: Math.round(record.statusinterval) });
  const was = (key) => state.saved[key];
  const text = (key, label, type) =>
    html`<${TextField} label=${label} type=${type} value=${mail[key]} saved=${was(key)} onInput=${(v) => set(key, v)} />`;
  // The box sends no mail for new messages: that switch is not offered, and its stored value
  // goes back as it came.
  const sendTest = () =>
    test.run(async () => {
      const answer = await post('/api/settings/emailtest', body(mail));
      if (!answer || answer.status !== 'ok') throw new Error('The test mail could not be sent. Check server, login and addresses.');
    }, 'Test mail sent.');
  return html`<form class="form" name="email" onSubmit=${(e) => e.preventDefault()}>
    <${Toggle} label="Send mail" name="mail-enabled" checked=${mail.enabled} saved=${was('enabled')} onChange=${(v) => set('enabled', v)} />
    ${!mail.enabled ? html`<p class="muted small">Saved with mail off, the box forgets the server, addresses and login below.</p>` : ''}
    <${NumberField} label="Status mail every" name="mail-statusinterval" unit="hours, 0 = never" min="0" max="8760"
      value=${mail.statusinterval / HOUR} saved=${was('statusinterval') / HOUR}
      onInput=${(v) => set('statusinterval', v * HOUR)} />
    ${text('sender_name', 'Sender name')}
    ${text('sender_mail', 'Sender address', 'email')}
    ${text('receiver_mail', 'Send to', 'email')}
    ${text('host', 'Mail server')}
    <${Select} label="Encryption" value=${mail.encryption} options=${ENCRYPTION} saved=${was('encryption')} onChange=${(v) => set('encryption', Number(v))} />
    <${TextField} label="Server login" autocomplete="off" value=${mail.user} saved=${was('user')} onInput=${(v) => set('user', v)} />
    <${TextField} label="Server password" type="password" autocomplete="new-password" value=${mail.password}
      placeholder="Kept as saved unless you type a new one" onInput=${(v) => set('password', v)} />
    <${ActionRow} action=${action} name="save-mail" draft=${state}
      onClick=${() => action.run(() => saveDraft('email', (record) => post('/api/settings/email', body(record))))} />
    <${ActionRow} action=${test} kind="secondary" label="Send a test mail" name="test-mail" onClick=${sendTest} />
  </form>`;
}

// While login is off the box answers only to its address, localhost or its .local name: a page
// opened by another name (one a router gives the box) would lock itself out by switching it off.
export const admittedWithoutLogin = (hostname) => /^[\d.]+$|^\[|^localhost$|\.local$/i.test(hostname);

async function lockOutReason() {
  const status = await get('/api/network/status').catch(() => null);
  const address = status && status.ip ? `http://${status.ip}${location.port ? `:${location.port}` : ''}/` : "the box's address";
  return `Nothing was sent: with the login off the box would not answer to "${location.hostname}". Open ${address} and switch it off there.`;
}

export function SecuritySettings() {
  // The box never answers the password: the field starts empty.
  const [security, setSecurity, state] = useDraft('security', async () => Object.assign(await get('/api/settings/security'), { password: '' }));
  const action = useAction();
  if (!security) return html`<${Loading} state=${state} />`;
  const set = (key, v) => setSecurity((s) => Object.assign({}, s, { [key]: v }));
  const save = async () => {
    if (!security.enabled && !admittedWithoutLogin(location.hostname)) {
      action.refuse(await lockOutReason());
      return undefined;
    }
    return action.run(async () => {
      if (security.enabled && !security.password) throw new Error('Choose a password before you switch the login on.');
      if (security.password && security.password.length < 8) throw new Error('Choose a password of at least 8 characters.');
      // A login just switched on would refuse reading the section back without the new login.
      await saveDraft('security', (record) => post('/api/settings/security', record), false);
      securitySaved(security);
      set('password', '');
      markSaved('security');
    }, security.enabled ? 'Saved. The box now asks for this login.' : 'Saved.');
  };
  const was = (key) => state.saved[key];
  return html`<form class="form" name="security" onSubmit=${(e) => e.preventDefault()}>
    <${Toggle} label="Ask for a login" name="security-enabled" checked=${security.enabled} saved=${was('enabled')} onChange=${(v) => set('enabled', v)} />
    <${TextField} label="User name" name="security-user" autocomplete="username" value=${security.user} saved=${was('user')} onInput=${(v) => set('user', v)} />
    <${TextField} label="New password" name="security-password" type="password" autocomplete="new-password"
      value=${security.password} onInput=${(v) => set('password', v)} />
    <${ActionRow} action=${action} name="save-security" onClick=${save} draft=${state} />
  </form>`;
}
