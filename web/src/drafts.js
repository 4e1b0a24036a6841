// Form drafts live outside the components, so that what a grower typed survives an error, a
// trip to the login form after an expired token, and a switch between pages. A draft is dropped
// only when the box has taken it.
import { useEffect, useState } from 'preact/hooks';
import { get } from './api.js';

const drafts = new Map();
const listeners = new Map();

function notify(key) {
  (listeners.get(key) || []).forEach((listener) => listener(drafts.get(key)));
}

export function setDraft(key, value) {
  drafts.set(key, value);
  notify(key);
}

export function dropDraft(key) {
  drafts.delete(key);
}

// [value, setValue, state]: the draft under key, loaded with load() when there is none yet.
// state holds loading, loadError and reload(). The value is read from the store at every render
// and a change re-renders at once, so that typing right after the form appeared is kept too.
export function useDraft(key, load) {
  const [, setRenders] = useState(0);
  const [loading, setLoading] = useState(!drafts.has(key));
  const [loadError, setLoadError] = useState('');
  const [generation, setGeneration] = useState(0);
  const rerender = () => setRenders((n) => n + 1);

  useEffect(() => {
    const own = (listeners.get(key) || new Set()).add(rerender);
    listeners.set(key, own);
    return () => own.delete(rerender);
  }, [key]);

  useEffect(() => {
    if (drafts.has(key) && generation === 0) return undefined;
    let live = true;
    setLoading(true);
    setLoadError('');
    load()
      .then((loaded) => {
        if (!live) return;
        setDraft(key, loaded);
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
  return [drafts.get(key), update, { loading, loadError, reload }];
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
