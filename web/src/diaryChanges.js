// The change description the box records in the diary when settings change: nested objects
// whose leaves are {old, new} pairs.

import { label } from './labels.js';
import { numberText } from './fields.js';

const shown = (value) => (typeof value === 'number' ? numberText(value) : JSON.stringify(value));

// "Group › Field: old → new" lines of a recorded change description, in the forms' labels.
export function changeLines(data, prefix = '') {
  if (!data || typeof data !== 'object') return [];
  return Object.keys(data).flatMap((key) => {
    const value = data[key];
    const path = prefix ? `${prefix} › ${label(key)}` : label(key);
    if (value && typeof value === 'object' && 'new' in value && 'old' in value && Object.keys(value).length === 2) {
      return [`${path}: ${shown(value.old)} → ${shown(value.new)}`];
    }
    return changeLines(value, path);
  });
}
