// The change description the box records in the diary when settings change: nested objects
// whose leaves are {old, new} pairs.

import { label, plainValue } from './labels.js';
import { numberText } from './fields.js';

// A value as its form shows it: in plain words where the key has them.
const shown = (key, value) => plainValue(key, value) ?? (typeof value === 'number' ? numberText(value) : JSON.stringify(value));

// "Group › Field: old → new" lines of a recorded change description, in the forms' labels.
export function changeLines(data, prefix = '') {
  if (!data || typeof data !== 'object') return [];
  return Object.keys(data).flatMap((key) => {
    const value = data[key];
    const path = prefix ? `${prefix} › ${label(key)}` : label(key);
    if (value && typeof value === 'object' && 'new' in value && 'old' in value && Object.keys(value).length === 2) {
      return [`${path}: ${shown(key, value.old)} → ${shown(key, value.new)}`];
    }
    return changeLines(value, path);
  });
}
