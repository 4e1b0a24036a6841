// The grower's web interface of the grow box: a small single-page app, served by the box
// itself (no fonts or scripts from elsewhere: the box may have no internet).
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import 'uplot/dist/uPlot.min.css';
import './style.css';
import { html } from './html.js';
import { get, logout, onLoginNeeded, onSecuritySaved, token } from './api.js';
import { Dashboard } from './views/Dashboard.js';
import { Charts } from './views/Charts.js';
import { Settings } from './views/Settings.js';
import { Diary } from './views/Diary.js';
import { Maintenance } from './views/Maintenance.js';
import { Login } from './views/Login.js';
import { unsavedKeys } from './drafts.js';

const PAGES = [
  ['dashboard', 'Status', Dashboard],
  ['charts', 'Charts', Charts],
  ['diary', 'Diary', Diary],
  ['settings', 'Settings', Settings],
  ['maintenance', 'System', Maintenance],
];

function currentPage() {
  const name = location.hash.replace(/^#\/?/, '');
  return PAGES.find(([id]) => id === name) || PAGES[0];
}

const NAME_LIMIT = 60;
const OPEN_NOTE_KEY = 'vt-open-note-dismissed';

// The box's name for the header: cut to one line's worth, "Veltrano" when it has none.
export function shownName(info) {
  const name = info && typeof info.name === 'string' ? info.name.trim() : '';
  if (!name) return 'Veltrano';
  return name.length > NAME_LIMIT ? `${name.slice(0, NAME_LIMIT - 1)}…` : name;
}

// While the box asks for no login, anyone on its network can change it: said once, quietly,
// until the grower dismisses it. It follows a login switched on or off in the Login form.
function OpenBoxNote() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (localStorage.getItem(OPEN_NOTE_KEY)) return undefined;
    const follow = (security) => setOpen(!!security && security.enabled === false);
    get('/api/settings/security').then(follow).catch(() => {});
    return onSecuritySaved(follow);
  }, []);
  if (!open) return null;
  return html`<aside class="open-note" role="note" data-open-note>
    <span>${'Anyone on this network can change the box: it asks for no login. '}<a href="#/settings" onClick=${() => sessionStorage.setItem('vt-open-section', 'security')}>Set a password</a></span>
    <button type="button" class="link-button" name="dismiss-open-note" aria-label="Dismiss this note"
      onClick=${() => {
        localStorage.setItem(OPEN_NOTE_KEY, '1');
        setOpen(false);
      }}>✕</button>
  </aside>`;
}

// Leaving or reloading the page drops what the forms hold unsaved: the browser asks first.
window.addEventListener('beforeunload', (event) => {
  if (unsavedKeys().length === 0) return;
  event.preventDefault();
  event.returnValue = '';
});

// Another page of this app keeps the drafts, but the grower may not come back before a reload:
// asked on the way out of the settings with unsaved changes.
function leaveAllowed(from, to) {
  if (from !== 'settings' || to === from || unsavedKeys().length === 0) return true;
  return window.confirm('Leave without saving?');
}

function App() {
  const [page, setPage] = useState(currentPage);
  const [needsLogin, setNeedsLogin] = useState(false);
  const [info, setInfo] = useState(null);

  useEffect(() => {
    const follow = () => setPage(currentPage());
    window.addEventListener('hashchange', follow);
    const stop = onLoginNeeded(() => setNeedsLogin(true));
    get('/api/info').then(setInfo).catch(() => {});
    return () => {
      window.removeEventListener('hashchange', follow);
      stop();
    };
  }, []);

  useEffect(() => {
    document.title = `${shownName(info)} · ${page[1]}`;
  }, [info, page]);

  if (needsLogin) {
    return html`<${Login} name=${shownName(info)} onLoggedIn=${() => setNeedsLogin(false)} />`;
  }
  const [id, , View] = page;
  return html`<div class="app">
    <header class="top">
      <div class="title">
        <b data-name>${shownName(info)}</b>
        ${info && info.description ? html`<span class="muted small description">${info.description}</span>` : ''}
      </div>
      ${token() ? html`<button type="button" class="secondary small" name="logout" onClick=${() => logout().catch(() => {})}>Log out</button>` : ''}
    </header>
    <nav class="tabs" aria-label="Pages">
      ${PAGES.map(([pageId, label]) => html`<a href=${`#/${pageId}`} class=${pageId === id ? 'active' : ''}
        aria-current=${pageId === id ? 'page' : undefined} onClick=${(e) => leaveAllowed(id, pageId) || e.preventDefault()}>${label}</a>`)}
    </nav>
    <${OpenBoxNote} />
    <main><${View} key=${id} /></main>
  </div>`;
}

const container = document.getElementById('app');
// The placeholder shown while the script loads goes.
container.textContent = '';
render(html`<${App} />`, container);
