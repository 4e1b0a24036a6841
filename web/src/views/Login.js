import { useState } from 'preact/hooks';
import { html } from '../html.js';
import { login } from '../api.js';
import { ErrorNote } from '../fields.js';

export function Login({ name, onLoggedIn }) {
  const [user, setUser] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (event) => {
    event.preventDefault();
    setBusy(true);
    setError('');
    try {
      if (await login(user, password)) onLoggedIn();
      else setError('Wrong user name or password.');
    } catch (failure) {
      setError(failure.message);
    } finally {
      setBusy(false);
    }
  };
  return html`<main class="login">
    <form class="form card-plain" name="login" onSubmit=${submit}>
      <h1>${name || 'Grow box'}</h1>
      <p class="muted">Please log in.</p>
      <div class="field">
        <label for="login-user">User name</label>
        <input id="login-user" name="user" autocomplete="username" autocapitalize="off" value=${user}
          onInput=${(e) => setUser(e.currentTarget.value)} />
      </div>
      <div class="field">
        <label for="login-password">Password</label>
        <input id="login-password" name="password" type="password" autocomplete="current-password" value=${password}
          onInput=${(e) => setPassword(e.currentTarget.value)} />
      </div>
      <div class="actions">
        <button type="submit" class="primary" name="login" disabled=${busy}>${busy ? 'Logging in…' : 'Log in'}</button>
        <${ErrorNote} message=${error} />
      </div>
    </form>
  </main>`;
}
