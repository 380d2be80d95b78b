import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App';
import { bridge, call, onEvent } from './bridge';
import { prefetchFirstPage } from './features/media/backend';
import { FIRST_PAGE_SIZE } from './features/media/mediaLibrary';
import { guardPageAgainstStrayDrops } from './lib/jobs/dropZone';
import './index.css';

// Take the session token out of the address before anything else runs.
bridge();
prefetchFirstPage(FIRST_PAGE_SIZE);

declare global {
  interface Window {
    // The bridge as browser tests and the developer console reach it.
    __pictavo?: { call: typeof call; onEvent: typeof onEvent; eventsOpen: () => Promise<void> };
  }
}
guardPageAgainstStrayDrops(window);

window.__pictavo = { call, onEvent, eventsOpen: () => bridge().eventsOpen() };

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
