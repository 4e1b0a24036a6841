// The change description the box records in the diary when settings change: nested objects
// whose leaves are {old, new} pairs.

import { label, plainValue } from './labels.js';
import { numberText, secondsToClock } from './fields.js';

// A value as its form shows it: in plain words where the key has them, the day and night
// starts (seconds after midnight) as a time of day.
function shown(key, value, parent) {
  if (parent === 'daynight' && typeof value === 'number') return secondsToClock(value, value % 60 !== 0);
  return plainValue(key, value) ?? (typeof value === 'number' ? numberText(value) : JSON.stringify(value));
}

// "Group › Field: old → new" lines of a recorded change description, in the forms' labels.
export function changeLines(data, prefix = '', parent = '') {
  if (!data || typeof data !== 'object') return [];
  return Object.keys(data).flatMap((key) => {
    const value = data[key];
    const path = prefix ? `${prefix} › ${label(key)}` : label(key);
    if (value && typeof value === 'object' && 'new' in value && 'old' in value && Object.keys(value).length === 2) {
      return [`${path}: ${shown(key, value.old, parent)} → ${shown(key, value.new, parent)}`];
    }
    return changeLines(value, path, key);
  });
}
