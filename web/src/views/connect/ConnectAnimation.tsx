// The connecting and disconnecting animation on a 128 x 128 canvas, drawn on every display frame
// while it is shown; the pending frame is cancelled when it is removed, and a new colour starts
// it again from time zero. Where the system asks for reduced motion it draws one still frame.
import { useEffect, useRef } from "react";
import { ANIMATION, outlinePath, particle, pulse, rotation } from "./animation";

const SIZE = 128;

export function ConnectAnimation({ color }: { color: string }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const ctx = canvasRef.current?.getContext("2d");
    if (!ctx) return;
    let frame = 0;
    let start: number | null = null;
    const still = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;
    const draw = (now: number) => {
      start ??= now;
      const t = now - start;
      const p = pulse(t);
      ctx.clearRect(0, 0, SIZE, SIZE);
      ctx.save();
      ctx.translate(SIZE / 2, SIZE / 2);
      ctx.rotate((rotation(t) * Math.PI) / 180);
      ctx.translate(-50, -50);
      ctx.strokeStyle = color;
      ctx.fillStyle = color;
      ctx.lineWidth = ANIMATION.strokeWidth;
      ctx.lineCap = "round";
      ctx.lineJoin = "round";
      ctx.globalAlpha = 0.1;
      ctx.stroke(new Path2D(outlinePath(p)));
      for (let i = 0; i < ANIMATION.particleCount; i++) {
        const q = particle(i, t, p);
        ctx.globalAlpha = q.opacity;
        ctx.beginPath();
        ctx.arc(q.x, q.y, q.radius, 0, Math.PI * 2);
        ctx.fill();
      }
      ctx.restore();
      if (!still) frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [color]);

  return <canvas ref={canvasRef} width={SIZE} height={SIZE} className="size-32" data-testid="connect-animation" aria-hidden="true" />;
}
