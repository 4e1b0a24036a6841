// The grower's web interface of the grow box: a small single-page app, served by the box
// itself (no fonts or scripts from elsewhere: the box may have no internet).
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import 'uplot/dist/uPlot.min.css';
import './style.css';
import { html } from './html.js';
import { get, onLoginNeeded } from './api.js';
import { Dashboard } from './views/Dashboard.js';
import { Charts } from './views/Charts.js';
import { Settings } from './views/Settings.js';
import { Diary } from './views/Diary.js';
import { Maintenance } from './views/Maintenance.js';
import { Login } from './views/Login.js';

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
    document.title = info && info.name ? `${info.name} · ${page[1]}` : page[1];
  }, [info, page]);

  if (needsLogin) {
    return html`<${Login} name=${info && info.name} onLoggedIn=${() => setNeedsLogin(false)} />`;
  }
  const [id, , View] = page;
  return html`<div class="app">
    <header class="top">
      <div class="title">
        <b>${info ? info.name : 'Grow box'}</b>
        ${info && info.description ? html`<span class="muted small">${info.description}</span>` : ''}
      </div>
    </header>
    <main><${View} key=${id} /></main>
    <nav class="tabs" aria-label="Pages">
      ${PAGES.map(([pageId, label]) => html`<a href=${`#/${pageId}`} class=${pageId === id ? 'active' : ''}
        aria-current=${pageId === id ? 'page' : undefined}>${label}</a>`)}
    </nav>
  </div>`;
}

const container = document.getElementById('app');
// The placeholder shown while the script loads goes.
container.textContent = '';
render(html`<${App} />`, container);
