import { useCallback, useEffect, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import type { Platform } from '../window';
import * as win from '../window';
import { WindowControls } from './WindowControls';
import { isWindowControl, quietly, startWindowDrag } from './windowDrag';

// After asking the shell to toggle maximise, the window's real state is read back this much later.
export const MAXIMISE_RECHECK_MS = 100;

/** The maximised flag: flipped at once on toggle, then corrected from the shell's answer. */
export function useMaximise() {
  const [maximised, setMaximised] = useState(false);
  const recheck = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (recheck.current) clearTimeout(recheck.current);
  }, []);
  const toggle = useCallback(() => {
    setMaximised((flag) => !flag);
    quietly(win.toggleMaximise());
    if (recheck.current) clearTimeout(recheck.current);
    recheck.current = setTimeout(() => {
      // A failed read leaves the flipped flag.
      win.isMaximised().then((flag) => setMaximised(Boolean(flag)), () => undefined);
    }, MAXIMISE_RECHECK_MS);
  }, []);
  return { maximised, toggle };
}

/** The system whose window controls are drawn; Windows until the shell has answered. */
export function usePlatform(): Platform | null {
  const [platform, setPlatform] = useState<Platform | null>(null);
  useEffect(() => {
    let live = true;
    win.platform().then(
      (answer) => live && setPlatform(win.resolvePlatform(answer, navigator.userAgent)),
      () => live && setPlatform(win.resolvePlatform(undefined, navigator.userAgent)),
    );
    return () => {
      live = false;
    };
  }, []);
  return platform;
}

export interface WindowTitlebarProps {
  children: ReactNode;
}

/** The custom title bar: a drag region with the window controls on the platform's side. */
export function WindowTitlebar({ children }: WindowTitlebarProps) {
  const platform = usePlatform();
  const { maximised, toggle } = useMaximise();
  const mac = platform === 'darwin';
  const onDoubleClick = (event: MouseEvent) => {
    if (isWindowControl(event.target)) return;
    toggle();
  };
  const controls = platform && <WindowControls platform={platform} maximised={maximised} onToggleMaximise={toggle} />;
  return (
    <header
      data-testid="titlebar"
      className="flex h-8 flex-none items-center border-b border-border/60 bg-muted select-none"
      onMouseDown={startWindowDrag}
      onDoubleClick={onDoubleClick}
    >
      {mac ? <div className="flex h-full items-center">{controls}</div> : <div className="h-full w-[138px] flex-none" />}
      <div className="flex h-full min-w-0 flex-1 items-center">{children}</div>
      {mac ? <div className="h-full w-[72px] flex-none" /> : <div className="flex h-full w-[138px] flex-none justify-end">{controls}</div>}
    </header>
  );
}
