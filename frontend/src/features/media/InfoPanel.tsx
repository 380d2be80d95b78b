import * as Dialog from '@radix-ui/react-dialog';
import { Loader2, XIcon } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { Button } from '@/components/ui';
import type { LibraryBackend } from './backend';
import { hasFormSettings, negativePromptOf, promptOf, settingsOf } from './detailsUse';
import { mediaHandoff } from './handoff';
import type { FileDetails } from './types';

// A file's generation details, read fresh from the file when the panel opens. Everything in them
// comes from a file any program may have written: it is shown as text, never as markup.

export interface InfoTarget {
  id: string;
  filename: string;
}

export interface InfoPanelProps {
  target: InfoTarget | null;
  backend: Pick<LibraryBackend, 'details'>;
  t: (key: string, values?: Record<string, unknown>) => string;
  describeError: (error: unknown) => string;
  onClose(): void;
  /** The panel has closed: the focus is the caller's to place (the tile's own button may be gone). */
  onClosedFocus(): void;
}

type Reading = { state: 'loading' } | { state: 'failed'; error: string } | { state: 'read'; details: FileDetails };

export function InfoPanel({ target, backend, t, describeError, onClose, onClosedFocus }: InfoPanelProps) {
  const [reading, setReading] = useState<Reading>({ state: 'loading' });
  const id = target?.id ?? null;

  useEffect(() => {
    if (id === null) return;
    let current = true;
    setReading({ state: 'loading' });
    backend.details(id).then(
      (details) => current && setReading({ state: 'read', details }),
      (error: unknown) => {
        console.warn(`reading the details of ${id} failed`, error);
        if (current) setReading({ state: 'failed', error: describeError(error) });
      },
    );
    return () => {
      current = false;
    };
  }, [id, backend, describeError]);

  const details = reading.state === 'read' ? reading.details : null;
  const prompt = details ? promptOf(details) : '';
  const settings = details ? settingsOf(details) : {};
  const use = (what: 'prompt' | 'settings') => {
    mediaHandoff.emitUseDetails(what === 'prompt' ? { prompt } : settings);
    onClose();
  };

  return (
    <Dialog.Root open={target !== null} onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/30" />
        <Dialog.Content
          data-testid="media-info"
          className="fixed inset-y-0 right-0 z-50 flex w-[min(28rem,100vw)] flex-col gap-4 border-l bg-background p-5 shadow-lg outline-none"
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            onClosedFocus();
          }}
        >
          <div className="flex items-start justify-between gap-3">
            <div className="flex min-w-0 flex-col gap-1">
              <Dialog.Title className="text-base font-semibold">{t('media.info.title')}</Dialog.Title>
              <Dialog.Description className="truncate text-sm text-muted-foreground" title={target?.filename}>
                {target?.filename}
              </Dialog.Description>
            </div>
            <Dialog.Close asChild>
              <Button variant="ghost" size="icon-sm" aria-label={t('media.info.close')}>
                <XIcon />
              </Button>
            </Dialog.Close>
          </div>
          <div className="min-h-0 flex-1 overflow-y-auto" data-testid="media-info-body">
            {reading.state === 'loading' && (
              <p className="flex items-center gap-2 text-sm text-muted-foreground">
                <Loader2 className="size-4 animate-spin" aria-hidden />
                {t('media.info.loading')}
              </p>
            )}
            {reading.state === 'failed' && (
              <p role="alert" className="text-sm text-destructive">
                {t('media.info.failed', { error: reading.error })}
              </p>
            )}
            {details && <DetailsList details={details} t={t} />}
          </div>
          <div className="flex flex-wrap justify-end gap-2">
            <Button variant="outline" disabled={!prompt} onClick={() => use('prompt')} data-testid="media-info-use-prompt">
              {t('media.info.usePrompt')}
            </Button>
            <Button variant="outline" disabled={!hasFormSettings(settings)} onClick={() => use('settings')} data-testid="media-info-use-settings">
              {t('media.info.useSettings')}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function DetailsList({ details, t }: { details: FileDetails; t: InfoPanelProps['t'] }) {
  const ours = details.ours;
  const prompt = promptOf(details);
  const negative = negativePromptOf(details);
  // The raw text shows where the fields came from when they are not our own record.
  const raw = ours ? '' : details.raw;
  if (!ours && !prompt && !negative && !raw) {
    return (
      <p className="text-sm text-muted-foreground" data-testid="media-info-none">
        {t('media.details.none')}
      </p>
    );
  }
  const rows: Array<[string, string, 'long' | 'short']> = [
    ['prompt', prompt, 'long'],
    ['negativePrompt', negative, 'long'],
    ['provider', ours?.provider ?? '', 'short'],
    ['seed', typeof ours?.seed === 'number' ? String(ours.seed) : '', 'short'],
    ['aspectRatio', ours?.aspect_ratio ?? '', 'short'],
    ['jobId', ours?.job_id ?? '', 'short'],
    ['taskIndex', ours && typeof ours.task_index === 'number' ? String(ours.task_index) : '', 'short'],
    ['sourceFile', ours?.source_file ?? '', 'short'],
    ['createdAt', ours?.created_at ?? '', 'short'],
  ];
  return (
    <dl className="flex flex-col gap-3 text-sm">
      {rows
        .filter(([, value]) => value !== '')
        .map(([key, value, size]) => (
          <Field key={key} name={key} label={t(`media.details.${key}`)} long={size === 'long'}>
            {value}
          </Field>
        ))}
      {raw && (
        <Field name="raw" label={t('media.details.raw')} long>
          <pre className="font-mono text-xs whitespace-pre-wrap">{raw}</pre>
        </Field>
      )}
    </dl>
  );
}

function Field({ name, label, long, children }: { name: string; label: string; long: boolean; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-0.5">
      <dt className="text-xs font-medium text-muted-foreground">{label}</dt>
      <dd
        data-field={name}
        // Long texts scroll inside their own box; the panel stays usable whatever a file holds.
        className={long ? 'max-h-48 overflow-y-auto rounded-md bg-muted px-2 py-1.5 break-words whitespace-pre-wrap' : 'break-all'}
        tabIndex={long ? 0 : undefined}
      >
        {children}
      </dd>
    </div>
  );
}
