// Rolling percentiles of the measured glass-to-glass latency.
export const kLatencyWindowMs = 10000;

export class LatencyWindow {
  constructor(windowMs = kLatencyWindowMs) {
    this.windowMs = windowMs;
    this.samples = [];  // [at, ms]
  }

  add(at, ms) {
    this.samples.push([at, ms]);
    this.prune(at);
  }

  prune(now) {
    let drop = 0;
    while (drop < this.samples.length && now - this.samples[drop][0] > this.windowMs) drop++;
    if (drop) this.samples.splice(0, drop);
  }

  // { p50, p95, n } over the window, or null without samples. Nearest rank.
  summary(now) {
    this.prune(now);
    const n = this.samples.length;
    if (!n) return null;
    const sorted = this.samples.map(s => s[1]).sort((a, b) => a - b);
    const rank = p => sorted[Math.min(n - 1, Math.max(0, Math.ceil((p / 100) * n) - 1))];
    return { p50: rank(50), p95: rank(95), n };
  }
}
