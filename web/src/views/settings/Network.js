// Wi-Fi (own access point or a client of another network, with the box's verification and
// rollback followed on screen), the Tor hidden service and the Telegram bot.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../../html.js';
import { get, post } from '../../api.js';
import { useDraft, markSaved } from '../../drafts.js';
import { TextField, Toggle, ActionRow, ConfirmButton, Loading, ErrorNote, useAction } from '../../fields.js';

// The box tries a new network for about a minute before it puts the old one back.
const VERIFY_MS = 75000;

// The own access point is stored as "default" and runs as "ap".
const ownAccessPoint = (mode) => mode === 'default' || mode === 'ap';
const sameMode = (a, b) => a === b || (ownAccessPoint(a) && ownAccessPoint(b));

function Verification({ target, onDone }) {
  const [seen, setSeen] = useState(null);
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    const started = Date.now();
    const timer = setInterval(async () => {
      setElapsed(Date.now() - started);
      try {
        const [mode, status] = await Promise.all([get('/api/network/mode'), get('/api/network/status')]);
        setSeen({ mode, status });
        if (sameMode(mode.mode, target.mode) && (ownAccessPoint(target.mode) || (mode.ssid === target.ssid && status.ssid === target.ssid))) {
          onDone('connected');
        } else if (Date.now() - started > VERIFY_MS) {
          onDone('rolled-back');
        }
      } catch (error) {
        // Switching networks may cut this page off for a while; keep asking.
      }
    }, 2000);
    return () => clearInterval(timer);
  }, [target]);
  return html`<p role="status" class="progress-note">
    Verifying the connection to ${ownAccessPoint(target.mode) ? 'the own access point' : target.ssid}…
    ${Math.round(elapsed / 1000)} s. If it does not work, the box switches back by itself.
    ${seen ? html`<br /><span class="muted small">Now: ${seen.status.ssid || 'no network'} ${seen.status.ip}</span>` : ''}
  </p>`;
}

export function WifiSettings() {
  const [status, setStatus] = useState(null);
  const [wifi, setWifi, state] = useDraft('wifi', async () => Object.assign(await get('/api/network/mode'), { password: '' }));
  const [networks, setNetworks] = useState(null);
  const [verifying, setVerifying] = useState(null);
  const [result, setResult] = useState('');
  const action = useAction();
  const scan = useAction();
  const refresh = () => get('/api/network/status').then(setStatus).catch(() => {});
  useEffect(refresh, []);
  if (!wifi) return html`<${Loading} state=${state} />`;
  const set = (key, v) => setWifi((w) => Object.assign({}, w, { [key]: v }));
  const connect = () =>
    action.run(async () => {
      const target = { mode: ownAccessPoint(wifi.mode) ? 'default' : 'client', ssid: wifi.ssid, password: wifi.password };
      await post('/api/network/mode', { mode: target });
      markSaved('wifi');
      setResult('');
      setVerifying(target);
      // The verification below follows the switch and says how it ended.
    }, '');
  return html`<form class="form" name="wifi" onSubmit=${(e) => e.preventDefault()}>
    ${status ? html`<p class="muted">Now: ${status.ssid || 'no network'} · ${status.ip || 'no address'} / ${status.subnet}</p>` : ''}
    <div class="segmented" role="radiogroup" aria-label="Wi-Fi mode">
      <label><input type="radio" name="wifi-mode" checked=${ownAccessPoint(wifi.mode)}
        onChange=${() => set('mode', 'default')} /> Own access point</label>
      <label><input type="radio" name="wifi-mode" checked=${!ownAccessPoint(wifi.mode)}
        onChange=${() => set('mode', 'client')} /> Join a network</label>
    </div>
    ${!ownAccessPoint(wifi.mode)
      ? html`<div>
          <${ActionRow} action=${scan} kind="secondary" label="Scan for networks"
            onClick=${() => scan.run(async () => setNetworks((await get('/api/network/scan')) || []), 'Done.')} />
          ${networks && networks.length === 0 ? html`<p class="muted">No network in reach.</p>` : ''}
          ${networks && networks.length > 0
            ? html`<ul class="plain networks">${networks.map(
                (n) => html`<li key=${n.ssid}><button type="button" class="link-button" onClick=${() => set('ssid', n.ssid)}>
                  ${n.ssid}</button> <span class="muted small">${n.quality} dBm</span></li>`,
              )}</ul>`
            : ''}
          <${TextField} label="Network name" name="wifi-ssid" value=${wifi.ssid} onInput=${(v) => set('ssid', v)} />
          <${TextField} label="Password" name="wifi-password" type="password" autocomplete="off" value=${wifi.password}
            onInput=${(v) => set('password', v)} />
        </div>`
      : ''}
    <${ActionRow} action=${action} label="Connect" name="wifi-connect" onClick=${connect} />
    ${verifying
      ? html`<${Verification} target=${verifying} onDone=${(outcome) => {
          setVerifying(null);
          setResult(outcome);
          refresh();
        }} />`
      : ''}
    ${result === 'connected' ? html`<p class="done" role="status">Connected and kept.</p>` : ''}
    ${result === 'rolled-back' ? html`<${ErrorNote} message="The box could not connect and went back to the previous network." />` : ''}
  </form>`;
}

export function TorSettings() {
  const [tor, setTor] = useState(null);
  const [error, setError] = useState('');
  const action = useAction();
  const clear = useAction();
  const load = () => get('/api/network/tor').then(setTor).catch((e) => setError(e.message));
  useEffect(load, []);
  if (!tor) return error ? html`<${ErrorNote} message=${error} />` : html`<p class="muted">Loading…</p>`;
  return html`<div class="form">
    <${Toggle} label="Reach the box over Tor" checked=${tor.enabled}
      onChange=${(enabled) => action.run(async () => {
        // Only the latest outcome is shown: an older refusal or note goes.
        clear.refuse('');
        await post('/api/network/tor/settings', { enabled });
        await load();
      })} />
    ${tor.hostname ? html`<p>Onion address: <code class="wrap">${tor.hostname}</code></p>` : html`<p class="muted">No onion address yet.</p>`}
    <${ActionRow} action=${action} kind="secondary" label="Refresh" onClick=${() => {
      clear.refuse('');
      return action.run(load, 'Up to date.');
    }} />
    <${ConfirmButton} label="Forget the onion address" question="The box gets a new onion address. Continue?"
      action=${clear} onConfirm=${() => clear.run(async () => {
        action.refuse('');
        await post('/api/network/tor/clear');
        await load();
      }, 'Cleared.')} />
  </div>`;
}

export function TelegramSettings() {
  const [status, setStatus] = useState(null);
  const [draft, setDraft, state] = useDraft('telegram', async () => ({ enabled: (await get('/api/network/telegram')).enabled, token: '' }));
  const action = useAction();
  const load = () => get('/api/network/telegram').then(setStatus).catch(() => {});
  useEffect(load, []);
  if (!draft) return html`<${Loading} state=${state} />`;
  return html`<form class="form" name="telegram" onSubmit=${(e) => e.preventDefault()}>
    ${status ? html`<p class="muted">Bot ${status.status}${status.username ? ` as @${status.username}` : ''}</p>` : ''}
    ${status && status.unconfirmed > 0
      ? html`<p class="small note" data-unconfirmed>${`${status.unconfirmed === 1 ? '1 chat waits' : `${status.unconfirmed} chats wait`} for confirmation: each sends the bot `}<code>/messages CODE</code>${' once (the code shows here while the bot is connected), then gets messages.'}</p>`
      : ''}
    ${status && status.status === 'connected' && status.confirmation_code
      ? html`<p class="small" data-confirmation>To let a chat ask the box and get its messages, send the bot
          <code>/messages ${status.confirmation_code}</code> from that chat. The code works once and changes when the box starts.</p>`
      : ''}
    <${Toggle} label="Telegram bot" name="telegram-enabled" checked=${draft.enabled} onChange=${(v) => setDraft((d) => Object.assign({}, d, { enabled: v }))} />
    <${TextField} label="Bot token" name="telegram-token" type="password" autocomplete="off" placeholder="Paste the token from BotFather"
      value=${draft.token} onInput=${(v) => setDraft((d) => Object.assign({}, d, { token: v }))} />
    <${ActionRow} action=${action} name="save-telegram" onClick=${() => action.run(async () => {
      // The box keeps one token and replaces it with what is sent: an empty one would cut the bot off.
      if (draft.enabled && !draft.token) throw new Error('Paste the bot token to switch the bot on.');
      try {
        await post('/api/network/telegram', draft);
      } finally {
        // A bot that could not connect is kept off: the switch shows what the box holds.
        const now = await get('/api/network/telegram').catch(() => null);
        if (now) {
          setStatus(now);
          setDraft((d) => Object.assign({}, d, { enabled: now.enabled }));
        }
        markSaved('telegram');
      }
    })} />
  </form>`;
}
