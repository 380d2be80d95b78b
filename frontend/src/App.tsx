import { SnowflakeIcon } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { MainGenerator } from './app/MainGenerator';
import { isFestive } from './app/festive';
import { SnowEffect } from './app/SnowEffect';
import { WindowTitlebar } from './app/WindowTitlebar';
import { WINDOW_CONTROL } from './app/windowDrag';
import { call } from './bridge';
import { Button, Tooltip, TooltipProvider } from './components/ui';
import { Toaster } from './components/ui/toaster';
import { languageState, useT } from './lib/i18n';
import { themeState } from './lib/theme';
import { cn } from './lib/utils';

export const PRODUCT = 'Pictavo';

type Phase = 'loading' | 'app';

function TitleContent({ version, snowToggle }: { version: string | null; snowToggle: ReactNode }) {
  return (
    <>
      <div className="w-[120px] flex-none" />
      <div className="flex min-w-0 flex-1 items-baseline justify-center gap-1.5 text-[13px]">
        <span className="font-bold tracking-tight">{PRODUCT}</span>
        {version !== null && (
          <span className="text-[11px] whitespace-pre text-muted-foreground" data-testid="version">
            {version}
          </span>
        )}
      </div>
      <div className="flex w-[120px] flex-none items-center justify-end pr-2">{snowToggle}</div>
    </>
  );
}

export default function App() {
  const t = useT();
  const [phase, setPhase] = useState<Phase>('loading');
  const [version, setVersion] = useState<string | null>(null);
  const [festive] = useState(() => isFestive(new Date()));
  const [snow, setSnow] = useState(true);

  useEffect(() => {
    let live = true;
    // The language does not hold the start up; until it is read, texts follow the system language.
    void languageState.init();
    void themeState.init().then(async () => {
      if (!live) return;
      setPhase('app');
      try {
        const text = await call<string>('TitleService', 'GetVersion');
        if (!live) return;
        const shown = typeof text === 'string' ? text : '';
        setVersion(shown);
        document.title = PRODUCT + shown;
      } catch (error) {
        console.error('reading the version failed', error);
      }
    });
    return () => {
      live = false;
    };
  }, []);

  const snowLabel = t(snow ? 'ui.hideSnow' : 'ui.showSnow');
  const snowToggle = festive && phase === 'app' && (
    <Tooltip content={snowLabel}>
      <Button
        {...WINDOW_CONTROL}
        variant="ghost"
        size="icon-sm"
        className={cn('size-6', snow ? 'text-sky-500 bg-sky-500/10' : 'text-muted-foreground')}
        aria-label={snowLabel}
        aria-pressed={snow}
        data-testid="snow-toggle"
        onClick={() => setSnow((on) => !on)}
      >
        <SnowflakeIcon className="size-3.5" />
      </Button>
    </Tooltip>
  );

  return (
    <TooltipProvider>
      <div className="flex h-full flex-col">
        <WindowTitlebar>
          <TitleContent version={version} snowToggle={snowToggle} />
        </WindowTitlebar>
        <main className="content-glow relative min-h-0 flex-1" data-state={phase}>
          {festive && snow && <SnowEffect />}
          <Toaster />
          <div
            aria-hidden={phase === 'app'}
            className={cn(
              'pointer-events-none absolute inset-0 z-20 flex items-center justify-center transition-opacity duration-300',
              phase === 'app' ? 'opacity-0' : 'opacity-100',
            )}
          >
            <div role="status" aria-label={t('common.loading')} className="size-9 animate-spin rounded-full border-[3px] border-primary/20 border-t-primary" />
          </div>
          {phase === 'app' && <MainGenerator festive={festive} />}
        </main>
      </div>
    </TooltipProvider>
  );
}
