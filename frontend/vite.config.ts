import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

// For `npm run dev`: PICTAVO_BACKEND_URL is the page address that `pictavo --serve` printed
// (http://127.0.0.1:PORT/?token=...). The dev server passes the page's back-end requests on to it
// with the session token added and as from the back end's own origin (it refuses other origins),
// so images and the event stream need no cookie here.
const backend = process.env.PICTAVO_BACKEND_URL ? new URL(process.env.PICTAVO_BACKEND_URL) : null;
const backendRoute = backend && {
  target: backend.origin,
  changeOrigin: true,
  headers: { 'X-Pictavo-Token': backend.searchParams.get('token') ?? '', Origin: backend.origin },
};

export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss()],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  server: backendRoute ? { proxy: { '/bridge': backendRoute, '/images': backendRoute } } : undefined,
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
    // A limit against a test that hangs, not a measure of speed: the grid's tests render hundreds of
    // tiles, and on a loaded 2-core machine (the C++ tests run beside them) one takes several seconds.
    testTimeout: 60_000,
  },
});
