// The connecting animation's drawing: a four-petal rose that breathes, turns and carries a comet
// of particles around it. Pure figures here, the canvas work in ConnectAnimation.tsx.

export const ANIMATION = {
  particleCount: 140,
  trailSpan: 0.45,
  durationMs: 2400,
  rotationDurationMs: 22500,
  pulseDurationMs: 4300,
  strokeWidth: 4.6,
  roseA: 9.2,
  roseABoost: 0.6,
  roseBreathBase: 0.72,
  roseBreathBoost: 0.28,
  roseScale: 3.25,
} as const;

const OUTLINE_STEPS = 480;
const TAU = Math.PI * 2;

export function pulse(t: number): number {
  const { pulseDurationMs } = ANIMATION;
  return 0.52 + ((Math.sin((TAU * (t % pulseDurationMs)) / pulseDurationMs + 0.55) + 1) / 2) * 0.48;
}

// Degrees, counter-clockwise: one turn per rotation period.
export function rotation(t: number): number {
  const { rotationDurationMs } = ANIMATION;
  return -((t % rotationDurationMs) / rotationDurationMs) * 360;
}

export function rosePoint(u: number, p: number): [number, number] {
  const { roseA, roseABoost, roseBreathBase, roseBreathBoost, roseScale } = ANIMATION;
  const theta = TAU * u;
  const a = (roseA + roseABoost * p) * (roseBreathBase + roseBreathBoost * p) * Math.cos(2 * theta);
  return [50 + Math.cos(theta) * a * roseScale, 50 + Math.sin(theta) * a * roseScale];
}

// The faint outline as path data, coordinates with two decimals.
export function outlinePath(p: number): string {
  const parts: string[] = [];
  for (let i = 0; i <= OUTLINE_STEPS; i++) {
    const [x, y] = rosePoint(i / OUTLINE_STEPS, p);
    parts.push(`${i === 0 ? "M" : "L"} ${x.toFixed(2)} ${y.toFixed(2)}`);
  }
  return parts.join(" ");
}

const wrap = (v: number) => ((v % 1) + 1) % 1;

export interface Particle {
  x: number;
  y: number;
  radius: number;
  opacity: number;
}

// Particle i = 0 is the head; the rest trail behind it, smaller and fainter.
export function particle(i: number, t: number, p: number): Particle {
  const { particleCount, trailSpan, durationMs } = ANIMATION;
  const f = i / (particleCount - 1);
  const phase = (t % durationMs) / durationMs;
  const [x, y] = rosePoint(wrap(phase - f * trailSpan), p);
  const k = Math.pow(1 - f, 0.56);
  return { x, y, radius: 0.9 + 2.7 * k, opacity: 0.04 + 0.96 * k };
}
