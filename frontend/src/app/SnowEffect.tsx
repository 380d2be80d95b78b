import { useEffect, useRef } from 'react';

export interface Flake {
  x: number;
  y: number;
  size: number;
  speed: number;
  opacity: number;
  drift: number;
}

const START_FLAKES = 50;
const MAX_FLAKES = 150;
const NEW_FLAKE_CHANCE = 0.3;

function between(random: () => number, low: number, high: number): number {
  return low + random() * (high - low);
}

/** A new flake just above the top (or at a random height when the layer starts). */
export function makeFlake(width: number, random: () => number, y = -10): Flake {
  return {
    x: random() * width,
    y,
    size: between(random, 2, 5),
    speed: between(random, 0.5, 1.5),
    opacity: between(random, 0.4, 1),
    drift: between(random, -0.25, 0.25),
  };
}

/** One animation frame: every flake falls, those below the bottom go, maybe one new one comes. */
export function stepFlakes(flakes: Flake[], width: number, height: number, random: () => number): Flake[] {
  const next = flakes
    .map((flake) => ({ ...flake, x: flake.x + flake.drift, y: flake.y + flake.speed }))
    .filter((flake) => flake.y <= height);
  if (random() < NEW_FLAKE_CHANCE && next.length < MAX_FLAKES) next.push(makeFlake(width, random));
  return next;
}

/** Falling snow over the whole window; it lets every click through. */
export function SnowEffect() {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = canvasRef.current;
    const context = canvas?.getContext('2d');
    if (!canvas || !context) return;
    const resize = () => {
      canvas.width = window.innerWidth;
      canvas.height = window.innerHeight;
    };
    resize();
    window.addEventListener('resize', resize);
    let flakes = Array.from({ length: START_FLAKES }, () =>
      makeFlake(canvas.width, Math.random, Math.random() * canvas.height),
    );
    let frame = 0;
    const draw = () => {
      flakes = stepFlakes(flakes, canvas.width, canvas.height, Math.random);
      context.clearRect(0, 0, canvas.width, canvas.height);
      context.fillStyle = '#ffffff';
      // A cool glow keeps the white flakes visible on the light theme's white ground too.
      context.shadowColor = 'rgba(140, 170, 220, 0.9)';
      context.shadowBlur = 4;
      for (const flake of flakes) {
        context.globalAlpha = flake.opacity;
        context.beginPath();
        context.arc(flake.x, flake.y, flake.size / 2, 0, Math.PI * 2);
        context.fill();
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('resize', resize);
    };
  }, []);
  return <canvas ref={canvasRef} data-testid="snow" aria-hidden="true" className="pointer-events-none fixed inset-0 z-[100]" />;
}
