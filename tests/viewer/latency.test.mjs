import test from 'node:test';
import assert from 'node:assert/strict';
import { LatencyWindow } from '../../viewer/latency.js';

test('percentiles by nearest rank over the window only', () => {
  const w = new LatencyWindow(1000);
  assert.equal(w.summary(0), null);
  // 1..20 ms at t = 0..19; then an outlier that is older than the window.
  for (let i = 1; i <= 20; i++) w.add(5000 + i, i);
  assert.deepEqual(w.summary(5020), { p50: 10, p95: 19, n: 20 });
  w.add(6100, 500);
  assert.deepEqual(w.summary(6100), { p50: 500, p95: 500, n: 1 }, 'the old samples left the window');
});
