// Form drafts live outside the components, so that what a grower typed survives an error, a
// trip to the login form after an expired token, and a switch between pages. Beside each draft
// the store keeps the box's values it started from: a draft that differs from them holds unsaved
// changes, and a save first asks the box again, so that a value changed on the box meanwhile
// (from another device) is never silently overwritten.
import { useEffect, useState } from 'preact/hooks';
import { get } from './api.js';
import { label } from './labels.js';

const drafts = new Map();
const loaded = new Map();
const loaders = new Map();
const conflicts = new Map();
const listeners = new Map();

function notify(key) {
  (listeners.get(key) || []).forEach((listener) => listener());
}


export function setDraft(key, value) {
  drafts.set(key, value);
  notify(key);
}

export function dropDraft(key) {
  drafts.delete(key);
  conflicts.delete(key);
  notify(key);
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The draft under key holds values the box has not taken.
export const unsaved = (key) => drafts.has(key) && loaded.has(key) && !same(drafts.get(key), loaded.get(key));
export const unsavedKeys = () => [...drafts.keys()].filter(unsaved);

// The box holds `box` now; the draft becomes `draft` (by default the box's values).
function takeFromBox(key, box, draft = box) {
  loaded.set(key, box);
  conflicts.delete(key);
  setDraft(key, draft);
}

// Where `before` and `after` differ, as [path, before, after].
export function differences(before, after, path = []) {
  if (same(before, after)) return [];
  const nested = (v) => v !== null && typeof v === 'object';
  if (!nested(before) || !nested(after) || Array.isArray(before) !== Array.isArray(after)) return [[path, before, after]];
  return [...new Set([...Object.keys(before), ...Object.keys(after)])].flatMap((key) =>
    differences(before[key], after[key], [...path, Array.isArray(before) ? Number(key) : key]));
}

// A changed value's place as the grower reads it: "Heater › Day › Switch off at".
export const placeName = (path) => path.map((key) => (typeof key === 'number' ? key + 1 : label(key))).join(' › ');

// Saves the draft under key with send(draft) unless the box's values changed since the draft
// was loaded: then nothing is sent, and the changes wait beside the form until the grower takes
// the box's values or keeps their own (and saves again). After a save the form holds what the
// box answers, unless `reread` is false (a login just switched on would refuse the reading).
// A value the box renews at every save (a timestamp) or never answers (a password) is left out
// by the section's load(), or it would count as changed.
export async function saveDraft(key, send, reread = true) {
  const load = loaders.get(key);
  const before = await load();
  const changes = differences(loaded.get(key), before);
  if (changes.length) {
    conflicts.set(key, { changes, box: before });
    notify(key);
    throw new Error('Nothing was sent: changed on the box meanwhile:');
  }
  conflicts.delete(key);
  const result = await send(drafts.get(key));
  const after = reread ? await load().catch(() => null) : null;
  if (after) takeFromBox(key, after);
  else {
    loaded.set(key, drafts.get(key));
    notify(key);
  }
  return result;
}

// Ends a conflict the way the grower chose: keepOwn, they have seen what changed on the box and
// the next save overwrites the box's values of that moment; otherwise the form takes them.
export function settleConflict(key, keepOwn) {
  takeFromBox(key, conflicts.get(key).box, keepOwn ? drafts.get(key) : undefined);
}

// The draft as the box took it: what a form that saves in its own way calls once it is sent.
export function markSaved(key) {
  if (!drafts.has(key)) return;
  loaded.set(key, drafts.get(key));
  notify(key);
}

// [value, setValue, state]: the draft under key, loaded with load() when there is none yet and
// loaded again whenever the form is shown without unsaved changes (the box may have changed
// meanwhile). state holds loading, loadError, reload(), the key, the box values the draft
// started from (saved) and a pending conflict. The value is read from the
// store at every render and a change re-renders at once, so that typing right after the form
// appeared is kept too.
export function useDraft(key, load) {
  const [, setRenders] = useState(0);
  const [loading, setLoading] = useState(!drafts.has(key));
  const [loadError, setLoadError] = useState('');
  const [generation, setGeneration] = useState(0);
  const rerender = () => setRenders((n) => n + 1);
  loaders.set(key, load);

  // Follows the draft, its box values and its conflict.
  useEffect(() => {
    const own = (listeners.get(key) || new Set()).add(rerender);
    listeners.set(key, own);
    return () => own.delete(rerender);
  }, [key]);

  useEffect(() => {
    if (unsaved(key) && generation === 0) return undefined;
    let live = true;
    const started = drafts.get(key);
    setLoading(!drafts.has(key));
    setLoadError('');
    load()
      .then((fresh) => {
        if (!live) return;
        // Typing while the box answered wins: a save compares against the box again.
        if (drafts.has(key) && drafts.get(key) !== started) return;
        takeFromBox(key, fresh);
        setLoading(false);
        rerender();
      })
      .catch((error) => {
        if (!live) return;
        setLoadError(error.message);
        setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [key, generation]);

  const update = (next) => {
    setDraft(key, typeof next === 'function' ? next(drafts.get(key)) : next);
    rerender();
  };
  const reload = () => {
    dropDraft(key);
    setGeneration((g) => g + 1);
  };
  const state = { key, loading, loadError, reload, saved: loaded.get(key), conflict: conflicts.get(key) };
  return [drafts.get(key), update, state];
}

export const loadJson = (path) => () => get(path);

// A copy of root with the value at path (an array of keys) replaced.
export function setAt(root, path, value) {
  if (path.length === 0) return value;
  const [head, ...rest] = path;
  const copy = Array.isArray(root) ? root.slice() : Object.assign({}, root);
  copy[head] = setAt(root == null ? undefined : root[head], rest, value);
  return copy;
}

export function getAt(root, path) {
  return path.reduce((node, key) => (node == null ? undefined : node[key]), root);
}
