// How the page reads the box's history text and the diary's change descriptions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseHistory } from '../src/history.js';
import { changeLines } from '../src/diaryChanges.js';

const line = (temperature, time) => `${[temperature, 50, 1200, ...Array(17).fill(0)].map((v) => `${v};`).join('')}${time}`;

test('samples more than ten minutes apart have an empty sample between them, drawn as a gap', () => {
  const minute = 60000;
  const series = parseHistory([line(20, 0), line(21, 5 * minute), line(22, 30 * minute)].join('\n'));
  assert.deepEqual(series.temperature, [20, 21, null, 22]);
  assert.deepEqual(series.time, [0, 300, 300.001, 1800]);
});

test('a hole of a few samples is a gap too; a sample a little late is none', () => {
  const second = 1000;
  const cases = [
    // Every 30 s, then 75 s without a sample: the board was silent.
    [[0, 30, 60, 90, 165, 195, 225], [20, 20, 20, 20, null, 20, 20, 20]],
    [[0, 30, 61, 91, 122, 150], [20, 20, 20, 20, 20, 20]],
    // Every 10 s: 24 s is more than twice the spacing but below the least gap drawn.
    [[0, 10, 20, 30, 54, 64], [20, 20, 20, 20, 20, 20]],
  ];
  for (const [times, temperatures] of cases) {
    const series = parseHistory(times.map((t) => line(20, t * second)).join('\n'));
    assert.deepEqual(series.temperature, temperatures, times.join(' '));
  }
});

test('history lines become time-sorted series; broken lines are skipped and nan is a gap', () => {
  const text = [line(21.5, 2000), 'not a sample', line('nan', 1000), `${line(22, 3000)};`, ''].join('\n');
  const series = parseHistory(text);
  assert.deepEqual(series.time, [1, 2]);
  assert.deepEqual(series.temperature, [null, 21.5]);
  assert.deepEqual(series.vpd, [1200, 1200]);
});

test('a change description reads as one line per changed value, in the labels of the forms', () => {
  const cases = [
    [{}, []],
    [{ co2: { old: 800, new: 900 } }, ['CO₂: 800 → 900']],
    [{ day: { temperature: { old: 24, new: 25.5 } } }, ['Day › Temperature: 24 → 25.5']],
    [{ heater: { day: { on: { old: 20, new: 21 } }, enabled: { old: true, new: false } } },
      ['Heater › Day › Switch on at: 20 → 21', 'Heater › Enabled: true → false']],
    [{ doser: { ecup: { target: { old: 1.5, new: Math.fround(1.8) } } } }, ['Doser › Raise EC › Target: 1.5 → 1.8']],
    [{ z: { old: null, new: 'x' } }, ['Z: null → "x"']],
    // The day and night starts are seconds after midnight: read as times of day.
    [{ daynight: { day: { old: 21600, new: 27000 }, night: { old: 79200, new: 79215 } } },
      ['Day and night › Day: 06:00 → 07:30', 'Day and night › Night: 22:00 → 22:00:15']],
  ];
  for (const [data, expected] of cases) assert.deepEqual(changeLines(data), expected);
});

test('a typed number is read as typed: comma as decimal mark, no exponent, range and whole numbers kept', async () => {
  const { readNumber } = await import('../src/fields.js');
  const cases = [
    ['-5', {}, -5],
    ['1,8', {}, 1.8],
    ['.8', {}, 0.8],
    [' 24.5 ', {}, 24.5],
    ['1e40', {}, 'plain number'],
    ['-', {}, 'plain number'],
    ['1,', {}, 1],
    ['', {}, 'Enter a number'],
    ['18', { min: 0, max: 10 }, 'from 0 to 10'],
    ['999', { min: 0, max: 255, integer: true }, 'from 0 to 255'],
    ['2.5', { min: 0, max: 255, integer: true }, 'whole number'],
    ['55.5', { min: 0, max: 100, integer: true, unit: '%' }, '^Enter whole % from 0 to 100\\.$'],
    ['2,5', { min: 0, max: 1440, integer: true, unit: 'min' }, '^Enter whole minutes from 0 to 1440\\.$'],
    ['55.0', { min: 0, max: 100, integer: true, unit: '%' }, 55],
    ['99999999999', { min: 0, max: 4294967295, integer: true }, 'from 0 to 4294967295'],
  ];
  for (const [text, limits, expected] of cases) {
    const read = readNumber(text, limits);
    if (typeof expected === 'number') assert.deepEqual(read, { value: expected }, text);
    else assert.match(read.error || '', new RegExp(expected), text);
  }
});

test('a widened 32-bit float is shown in its shortest text, other numbers as they are', async () => {
  const { numberText } = await import('../src/fields.js');
  const cases = [
    [Math.fround(1.8), '1.8'],
    [Math.fround(0.1), '0.1'],
    [Math.fround(-5), '-5'],
    [0.009765625, '0.009765625'],
    [4294967295, '4294967295'],
    [null, ''],
  ];
  for (const [value, text] of cases) assert.equal(numberText(value), text, String(value));
});

test('the dashboard shows the targets of the enabled rules for the phase of the day', async () => {
  const { targets } = await import('../src/views/Dashboard.js');
  const controller = {
    heater: { enabled: true, day: { on: 22 }, night: { on: 18 } },
    cooler: { enabled: false, day: { on: 28 }, night: { on: 24 } },
    dehumidifier: { enabled: true, day: { on: 70 }, night: { on: 65 } },
    humidifier: { enabled: true, day: { on: 50 }, night: { on: 45 } },
    co2: { enabled: false, on: 700, off: 900 },
  };
  const doser = { ecup: { enabled: true, target: Math.fround(1.8) }, phup: { enabled: false, target: 5.5 }, phdown: { enabled: true, target: 6.5 } };
  assert.deepEqual(targets(controller, doser, true), { temperature: '≥ 22.0', humidity: '50–70', co2: '', ec: '1.80', ph: '≤ 6.50' });
  assert.deepEqual(targets(controller, doser, false).humidity, '45–65');
  assert.deepEqual(targets(undefined, undefined, true), { temperature: '', humidity: '', co2: '', ec: '', ph: '' });
});

test('a dosing state shows only while its rule is on; other outputs as reported', async () => {
  const { outputState } = await import('../src/views/Dashboard.js');
  const rules = (ec, up, down) => ({ ecup: { enabled: ec }, phup: { enabled: up }, phdown: { enabled: down } });
  const cases = [
    // The doser keeps a dosing state for its waiting time, also after its rule was switched off.
    ['dosing_ec', 1, rules(false, true, true), [false, 'Rule off']],
    ['dosing_ec', 0, rules(false, true, true), [false, 'Rule off']],
    ['dosing_ec', 1, rules(true, false, false), [true, 'Dosed recently']],
    ['dosing_ec', 0, rules(true, false, false), [false, 'Off']],
    ['dosing_phup', 1, rules(true, false, true), [false, 'Rule off']],
    ['dosing_phup', 1, rules(false, true, false), [true, 'Dosed recently']],
    ['dosing_phdown', 1, rules(true, true, false), [false, 'Rule off']],
    ['dosing_phdown', 1, rules(false, false, true), [true, 'Dosed recently']],
    // Without the doser's settings the state is shown as the box reports it.
    ['dosing_ec', 1, undefined, [true, 'Dosed recently']],
    ['heating', 1, rules(false, false, false), [true, 'On']],
    ['heating', 0, undefined, [false, 'Off']],
    ['fan_out', 42.4, undefined, [true, 'On 42%']],
    // Nothing reported yet, or no number: neither on nor off.
    ['cooler', undefined, undefined, [false, '–']],
    ['cooler', null, undefined, [false, '–']],
    ['dosing_ec', undefined, rules(true, true, true), [false, '–']],
    // The fan's speed sensor in its row: a fan still turning is not called plainly off.
    ['fan_out', 0, undefined, [false, 'Off, still turning · 12 rpm'], 12],
    ['fan_out', 0, undefined, [false, 'Off'], 0],
    ['fan_out', 40, undefined, [true, 'On 40% · 1200 rpm'], 1200],
  ];
  for (const [key, value, doser, expected, rpm] of cases) assert.deepEqual(outputState(key, value, doser, rpm), expected, `${key} ${value} ${JSON.stringify(doser)}`);
});

test('the fan mode reads by name and a reaction speed in % per step, in the diary as in the form', async () => {
  const { plainValue } = await import('../src/labels.js');
  const cases = [
    ['mode', 0, 'Steady (day/night speed)'],
    ['mode', 1, 'By temperature & humidity'],
    ['mode', 7, 'Other (stored value 7)'],
    ['controlspeed', 0.009765625, '0.98 % per step'],
    ['controlspeed', Math.fround(0.02), '2 % per step'],
    ['controlspeed', 1, '100 % per step'],
    ['max', 77, null],
  ];
  for (const [key, value, text] of cases) assert.equal(plainValue(key, value), text, `${key} ${value}`);
  assert.deepEqual(
    changeLines({ fan: { mode: { old: 1, new: 0 }, controlspeed: { old: 0.009765625, new: Math.fround(0.02) } } }),
    ['Fan › Fan control mode: By temperature & humidity → Steady (day/night speed)',
      'Fan › Reaction speed: 0.98 % per step → 2 % per step'],
  );
});
