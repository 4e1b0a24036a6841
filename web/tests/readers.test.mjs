// How the page reads the box's history text and the diary's change descriptions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseHistory } from '../src/history.js';
import { changeLines } from '../src/diaryChanges.js';

const line = (temperature, time) => `${[temperature, 50, 1200, ...Array(17).fill(0)].map((v) => `${v};`).join('')}${time}`;

test('history lines become time-sorted series; broken lines are skipped and nan is a gap', () => {
  const text = [line(21.5, 2000), 'not a sample', line('nan', 1000), `${line(22, 3000)};`, ''].join('\n');
  const series = parseHistory(text);
  assert.deepEqual(series.time, [1, 2]);
  assert.deepEqual(series.temperature, [null, 21.5]);
  assert.deepEqual(series.vpd, [1200, 1200]);
});

test('a change description reads as one line per changed value, nested keys joined by dots', () => {
  const cases = [
    [{}, []],
    [{ co2: { old: 800, new: 900 } }, ['co2: 800 → 900']],
    [{ day: { temperature: { old: 24, new: 25.5 } } }, ['day.temperature: 24 → 25.5']],
    [{ heater: { day: { on: { old: 20, new: 21 } }, enabled: { old: true, new: false } } },
      ['heater.day.on: 20 → 21', 'heater.enabled: true → false']],
    [{ z: { old: null, new: 'x' } }, ['z: null → "x"']],
  ];
  for (const [data, expected] of cases) assert.deepEqual(changeLines(data), expected);
});
