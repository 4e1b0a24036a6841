// Talks to the box's REST API. Every request carries the login token (when there is one) in
// "x-access-token"; a 401, or a 403 without a reason, means the token is missing or expired, so
// the page goes back to the login form. Errors become ApiError with a message a grower can act
// on: the box's own reason when its answer gives one.

const TOKEN_KEY = 'vt-token';
const listeners = new Set();

export function token() {
  return localStorage.getItem(TOKEN_KEY) || '';
}

export function setToken(value) {
  if (value) localStorage.setItem(TOKEN_KEY, value);
  else localStorage.removeItem(TOKEN_KEY);
}

// Called with no arguments whenever the box refuses the token.
export function onLoginNeeded(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Called with the security settings whenever the box has taken a change of them.
const securityListeners = new Set();
export function onSecuritySaved(listener) {
  securityListeners.add(listener);
  return () => securityListeners.delete(listener);
}
export const securitySaved = (security) => securityListeners.forEach((listener) => listener(security));

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const REASONS = {
  0: 'The box did not answer. Check that it is switched on and in reach, then try again.',
  400: 'The box could not read what was sent (400). Try again.',
  401: 'The box refused this request (401): the upload must be sent as a file form.',
  403: 'Your login has expired. Please log in again.',
  409: 'The box is busy with another change of the same kind (409). Wait a moment and try again.',
  413: 'This is too large for the box to take (413). Choose a smaller file.',
  500: 'The box could not apply this (500). Check the values and try again.',
};

export function describeStatus(status) {
  return REASONS[status] || `The box answered with an error (${status}).`;
}

function headers(extra) {
  const all = Object.assign({}, extra);
  const current = token();
  if (current) all['x-access-token'] = current;
  return all;
}

function refused() {
  setToken('');
  listeners.forEach((listener) => listener());
}

// The reason of an error answer: the "error" of a JSON body, or a short plain text.
export function reasonOf(text) {
  const body = (text || '').trim();
  if (!body) return '';
  try {
    const parsed = JSON.parse(body);
    return parsed && typeof parsed.error === 'string' ? parsed.error : '';
  } catch (error) {
    return body.length <= 200 && !body.startsWith('<') ? body : '';
  }
}

// A refused token, as opposed to a refusal with a reason (e.g. a request from another site).
const loginNeeded = (status, reason) => status === 401 || (status === 403 && !reason);

async function failure(answer, options) {
  const reason = reasonOf(await answer.text().catch(() => ''));
  if (!options.login && loginNeeded(answer.status, reason)) refused();
  return new ApiError(answer.status, reason || describeStatus(answer.status));
}

async function fetchWithToken(method, path, init = {}) {
  try {
    return await fetch(path, Object.assign({ method, cache: 'no-store' }, init, { headers: headers(init.headers) }));
  } catch (error) {
    throw new ApiError(0, describeStatus(0));
  }
}

async function send(method, path, body, options = {}) {
  const answer = await fetchWithToken(method, path, {
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!answer.ok) throw await failure(answer, options);
  // The box sends requests without a route back to its start page.
  if (answer.redirected) throw new ApiError(404, 'The software on the box does not offer this yet.');
  const text = await answer.text();
  if (options.text) return text;
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new ApiError(answer.status, 'The box answered something this page cannot read.');
  }
}

export const get = (path, options) => send('GET', path, undefined, options);
export const post = (path, body, options) => send('POST', path, body === undefined ? {} : body, options);

// A file of the box (the diagnostics export, the webcam picture) as a Blob, fetched with the
// token like every other request; null when the box has none (404 or its start-page redirect).
export async function getBlob(path) {
  const answer = await fetchWithToken('GET', path);
  if (answer.status === 404 || answer.redirected) return null;
  if (!answer.ok) throw await failure(answer, {});
  return answer.blob();
}

// Saves a Blob as a download under the given file name.
export function saveBlob(blob, fileName) {
  const address = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = address;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), 10000);
}

// Ends this browser's login at the box, forgets the token whatever the box answered, and starts
// the page afresh: it asks for a login when the box wants one.
export async function logout() {
  try {
    await send('POST', '/api/auth/logout', {}, { login: true });
  } finally {
    setToken('');
    location.reload();
  }
}

// Logs in; answers true when the box issued a token, false when it refused the user name or
// password.
export async function login(user, password) {
  try {
    const answer = await send('POST', '/api/auth/login', { user, password }, { login: true });
    setToken(answer.token);
    return true;
  } catch (error) {
    if (error.status === 403) return false;
    throw error;
  }
}

// Uploads a software image as multipart form data; onProgress gets the percentage sent.
// XMLHttpRequest, not fetch: only it reports upload progress.
export function upload(path, file, onProgress) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', path);
    const current = token();
    if (current) request.setRequestHeader('x-access-token', current);
    request.upload.onprogress = (event) => {
      if (event.lengthComputable) onProgress(Math.round((event.loaded * 100) / event.total));
    };
    request.onload = () => {
      if (request.status >= 200 && request.status < 300) {
        resolve();
        return;
      }
      const reason = reasonOf(request.responseText);
      // The upload route answers 401 to a body that is no file form, not to a refused token.
      if (request.status === 403 && !reason) refused();
      reject(new ApiError(request.status, reason || describeStatus(request.status)));
    };
    request.onerror = () => reject(new ApiError(0, describeStatus(0)));
    const form = new FormData();
    form.append('file', file, file.name);
    request.send(form);
  });
}
