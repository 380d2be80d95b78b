import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { call } from './bridge';
import * as win from './window';
import type { Platform } from './window';

const PRODUCT = 'Pictavo';
// After asking the shell to toggle maximise, the window's real state is read back this much later.
const MAXIMISE_RECHECK_MS = 100;

// Window operations fail only where there is no window to operate; nothing on screen depends on them.
function quietly(operation: Promise<unknown>): void {
  operation.catch(() => undefined);
}

function isWindowControl(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('[data-window-control]') !== null;
}

function Icon({ kind }: { kind: 'minimise' | 'maximise' | 'restore' | 'close' }) {
  const paths = {
    minimise: 'M2 6h8',
    maximise: 'M2.5 2.5h7v7h-7z',
    restore: 'M2.5 4.5h5v5h-5z M4.5 4.5v-2h5v5h-2',
    close: 'M2.5 2.5l7 7 M9.5 2.5l-7 7',
  } as const;
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <path d={paths[kind]} fill="none" stroke="currentColor" strokeWidth="1" />
    </svg>
  );
}

interface WindowControlsProps {
  platform: Platform;
  maximised: boolean;
  onToggleMaximise: () => void;
}

function WindowControls({ platform, maximised, onToggleMaximise }: WindowControlsProps) {
  if (platform === 'darwin') return null; // the system draws its own buttons
  const stop = (event: MouseEvent) => event.stopPropagation();
  return (
    <div className={`window-controls ${platform}`} data-window-control onMouseDown={stop} onDoubleClick={stop}>
      <button type="button" aria-label="Minimise" onClick={() => quietly(win.minimise())}>
        <Icon kind="minimise" />
      </button>
      <button type="button" aria-label={maximised ? 'Restore' : 'Maximise'} onClick={onToggleMaximise}>
        <Icon kind={maximised ? 'restore' : 'maximise'} />
      </button>
      <button type="button" className="close" aria-label="Close" onClick={() => quietly(win.close())}>
        <Icon kind="close" />
      </button>
    </div>
  );
}

export default function App() {
  const [version, setVersion] = useState<string | null>(null);
  const [ready, setReady] = useState(false);
  const [platform, setPlatform] = useState<Platform | null>(null);
  const [maximised, setMaximised] = useState(false);
  const recheck = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let live = true;
    call<string>('TitleService', 'GetVersion')
      .then((text) => {
        if (!live) return;
        const shown = typeof text === 'string' ? text : '';
        setVersion(shown);
        document.title = PRODUCT + shown;
      })
      .catch((error: unknown) => console.error('reading the version failed', error))
      .finally(() => live && setReady(true));
    win
      .platform()
      .then(
        (answer) => live && setPlatform(win.resolvePlatform(answer, navigator.userAgent)),
        () => live && setPlatform(win.resolvePlatform(undefined, navigator.userAgent)),
      );
    return () => {
      live = false;
      if (recheck.current) clearTimeout(recheck.current);
    };
  }, []);

  const toggleMaximise = useCallback(() => {
    setMaximised((flag) => !flag);
    quietly(win.toggleMaximise());
    if (recheck.current) clearTimeout(recheck.current);
    recheck.current = setTimeout(() => {
      win.isMaximised().then((flag) => setMaximised(Boolean(flag)), () => undefined);
    }, MAXIMISE_RECHECK_MS);
  }, []);

  const onTitleMouseDown = (event: MouseEvent) => {
    if (event.button !== 0 || isWindowControl(event.target)) return;
    quietly(win.startDrag());
  };
  const onTitleDoubleClick = (event: MouseEvent) => {
    if (isWindowControl(event.target)) return;
    toggleMaximise();
  };

  const mac = platform === 'darwin';
  const controls = platform && (
    <WindowControls platform={platform} maximised={maximised} onToggleMaximise={toggleMaximise} />
  );
  return (
    <div className="app">
      <header className="titlebar" data-testid="titlebar" onMouseDown={onTitleMouseDown} onDoubleClick={onTitleDoubleClick}>
        <div className={mac ? 'titlebar-side' : 'titlebar-side spacer-wide'}>{mac && controls}</div>
        <div className="titlebar-title">
          <span className="product">{PRODUCT}</span>
          {version !== null && (
            <span className="version" data-testid="version">
              {version}
            </span>
          )}
        </div>
        <div className={mac ? 'titlebar-side spacer-narrow' : 'titlebar-side end'}>{!mac && controls}</div>
      </header>
      <main className="content" data-state={ready ? 'ready' : 'loading'}>
        {ready ? <p>The interface is ready.</p> : <p className="loading">Loading the interface…</p>}
      </main>
    </div>
  );
}
