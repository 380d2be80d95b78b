import type { MouseEvent } from 'react';
import { useT } from '@/lib/i18n';
import { cn } from '@/lib/utils';
import type { Platform } from '../window';
import * as win from '../window';
import { quietly, WINDOW_CONTROL } from './windowDrag';

type Glyph = 'minimise' | 'maximise' | 'restore' | 'close';

function WindowGlyph({ kind, size = 10 }: { kind: Glyph; size?: number }) {
  const paths: Record<Glyph, string> = {
    minimise: 'M1 5h8',
    maximise: 'M1.5 1.5h7v7h-7z',
    restore: 'M1.5 3.5h5v5h-5z M3.5 3.5v-2h5v5h-2',
    close: 'M1.5 1.5l7 7 M8.5 1.5l-7 7',
  };
  return (
    <svg width={size} height={size} viewBox="0 0 10 10" aria-hidden="true">
      <path d={paths[kind]} fill="none" stroke="currentColor" strokeWidth="1" />
    </svg>
  );
}

export interface WindowControlsProps {
  platform: Platform;
  maximised: boolean;
  onToggleMaximise: () => void;
}

/** Minimise, maximise and close in the platform's style; macOS draws its own, so nothing here. */
export function WindowControls({ platform, maximised, onToggleMaximise }: WindowControlsProps) {
  const t = useT();
  if (platform === 'darwin') return null;
  // Clicks on the controls must not start a drag or a maximise of the title bar.
  const stop = (event: MouseEvent) => event.stopPropagation();
  const linux = platform === 'linux';
  // Solid theme colours only: the desktop window's web engine has no color-mix(), so an opacity
  // modifier on a theme colour (bg-foreground/8) falls back to the full colour there.
  const button = linux
    ? 'flex size-6 items-center justify-center rounded-full bg-accent text-muted-foreground transition-colors hover:bg-secondary hover:text-foreground focus-visible:outline-2 focus-visible:outline-ring'
    : 'flex h-8 w-[46px] items-center justify-center text-muted-foreground transition-colors hover:bg-accent hover:text-foreground focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-ring';
  const maximiseLabel = t(maximised ? 'ui.restore' : 'ui.maximise');
  const minimiseLabel = t('ui.minimise');
  const closeLabel = t('ui.close');
  return (
    <div
      {...WINDOW_CONTROL}
      data-testid="window-controls"
      data-platform={platform}
      className={cn('flex h-full items-center', linux && 'gap-[13px] px-3')}
      onMouseDown={stop}
      onDoubleClick={stop}
    >
      <button type="button" aria-label={minimiseLabel} title={minimiseLabel} className={button} onClick={() => quietly(win.minimise())}>
        <WindowGlyph kind="minimise" />
      </button>
      <button type="button" aria-label={maximiseLabel} title={maximiseLabel} className={button} onClick={onToggleMaximise}>
        <WindowGlyph kind={maximised ? 'restore' : 'maximise'} />
      </button>
      <button
        type="button"
        aria-label={closeLabel}
        title={closeLabel}
        className={cn(button, linux ? 'hover:bg-window-close hover:text-white' : 'hover:bg-window-close hover:text-white')}
        onClick={() => quietly(win.close())}
      >
        <WindowGlyph kind="close" />
      </button>
    </div>
  );
}
