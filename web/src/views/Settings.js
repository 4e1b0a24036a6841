import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { SystemSettings, ClimateSettings, MailSettings, SecuritySettings } from './settings/General.js';
import { ControllerSettings } from './settings/Controller.js';
import { TimerSettings } from './settings/Timers.js';
import { DoserSettings, DoserCalibration } from './settings/Doser.js';
import { DeviceSettings, TestsAndCalibration, RadioProgramming } from './settings/Devices.js';
import { WifiSettings, TorSettings, TelegramSettings } from './settings/Network.js';

// Each section loads when it is opened, so the page itself asks the box for nothing.
const SECTIONS = [
  ['controller', 'Climate control', ControllerSettings],
  ['climate', 'Climate notes (not sent to the board)', ClimateSettings],
  ['timers', 'Timers', TimerSettings],
  ['doser', 'Nutrient doser', DoserSettings],
  ['calibration', 'Pump calibration', DoserCalibration],
  ['devices', 'Devices and discovery', DeviceSettings],
  ['tests', 'Output tests and probe calibration', TestsAndCalibration],
  ['programming', 'Radio sockets', RadioProgramming],
  ['system', 'Name and description', SystemSettings],
  ['mail', 'Mail', MailSettings],
  ['security', 'Login', SecuritySettings],
  ['wifi', 'Wi-Fi', WifiSettings],
  ['tor', 'Tor', TorSettings],
  ['telegram', 'Telegram', TelegramSettings],
];

// A link elsewhere on the page (the note about the missing login) may ask for one card open.
function Lazy({ id, title, View }) {
  const [asked] = useState(() => {
    if (sessionStorage.getItem('vt-open-section') !== id) return false;
    sessionStorage.removeItem('vt-open-section');
    return true;
  });
  return html`<details class="card" id=${`settings-${id}`} open=${asked}>
    <summary>${title}</summary>
    <div class="card-body"><${Opened} View=${View} /></div>
  </details>`;
}

// Renders the section once its card has been opened, and anew at each opening: a section
// without unsaved changes asks the box again. It stays while the card is closed, so that its
// unsaved marks show on the card's title (style.css).
function Opened({ View }) {
  const marker = useRef(null);
  const [openings, setOpenings] = useState(0);
  useEffect(() => {
    const card = marker.current.closest('details');
    const follow = () => card.open && setOpenings((n) => n + 1);
    follow();
    card.addEventListener('toggle', follow);
    return () => card.removeEventListener('toggle', follow);
  }, []);
  return html`<div ref=${marker}>${openings ? html`<${View} key=${openings} />` : ''}</div>`;
}

export function Settings() {
  return html`<div class="page">
    ${SECTIONS.map(([id, title, View]) => html`<${Lazy} key=${id} id=${id} title=${title} View=${View} />`)}
  </div>`;
}
