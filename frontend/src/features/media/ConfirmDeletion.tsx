import * as Dialog from '@radix-ui/react-dialog';
import { useRef } from 'react';
import { Button } from '@/components/ui';
import type { DeletionMode } from './mediaLibrary';

/** A deletion waiting for the user's word. */
export interface PendingDeletion {
  ids: string[];
  /** The file name when one file goes. */
  name: string | null;
  mode: DeletionMode;
  /** Selected files the filter hides, which stay. */
  hidden: number;
  /** From the selection (several files in one call) rather than one tile. */
  fromSelection: boolean;
}

export interface ConfirmDeletionProps {
  pending: PendingDeletion | null;
  t: (key: string, values?: Record<string, unknown>) => string;
  onConfirm(pending: PendingDeletion): void;
  onCancel(): void;
  /** The dialog closed after a confirmation; the focus is the grid's to place. */
  onConfirmedClose(): void;
}

/**
 * Asks before a deletion: to the trash when several files go, always when nothing can bring them
 * back. Enter confirms a move to the trash (it can be undone); for a permanent deletion the focus
 * starts on Cancel, so a hasty Enter deletes nothing.
 */
export function ConfirmDeletion({ pending, t, onConfirm, onCancel, onConfirmedClose }: ConfirmDeletionProps) {
  const permanent = pending?.mode === 'permanent';
  const count = pending?.ids.length ?? 0;
  // Read when the dialog has closed, a render after the choice.
  const confirmed = useRef(false);
  return (
    <Dialog.Root open={pending !== null} onOpenChange={(open) => !open && onCancel()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50" />
        <Dialog.Content
          data-testid="media-confirm-deletion"
          className="fixed top-1/2 left-1/2 z-50 flex w-[min(28rem,calc(100vw-2rem))] -translate-1/2 flex-col gap-3 rounded-lg border bg-background p-5 shadow-lg"
          onOpenAutoFocus={(event) => {
            event.preventDefault();
            const root = event.currentTarget as HTMLElement;
            root.querySelector<HTMLElement>(permanent ? '[data-confirm-cancel]' : '[data-confirm-delete]')?.focus();
          }}
          onCloseAutoFocus={(event) => {
            // A cancelled question gives the focus back to where it was; after a deletion that
            // place may be gone.
            if (!confirmed.current) return;
            confirmed.current = false;
            event.preventDefault();
            onConfirmedClose();
          }}
        >
          <Dialog.Title className="text-base font-semibold">
            {permanent ? t('media.confirm.permanentTitle') : t('media.confirm.trashTitle', { count })}
          </Dialog.Title>
          <Dialog.Description asChild>
            <div className="flex flex-col gap-1 text-sm text-muted-foreground">
              {permanent ? (
                <>
                  <p>{t('media.confirm.permanentText')}</p>
                  <p data-testid="media-confirm-count">
                    {count === 1 && pending?.name ? t('media.confirm.permanentName', { name: pending.name }) : t('media.confirm.permanentCount', { count })}
                  </p>
                </>
              ) : (
                <p>{t('media.confirm.trashText')}</p>
              )}
              {(pending?.hidden ?? 0) > 0 && <p data-testid="media-confirm-hidden">{t('media.confirm.hidden', { count: pending?.hidden })}</p>}
            </div>
          </Dialog.Description>
          <div className="mt-2 flex justify-end gap-2">
            <Button variant="outline" data-confirm-cancel onClick={onCancel}>
              {t('media.confirm.cancel')}
            </Button>
            <Button
              variant="destructive"
              data-confirm-delete
              data-testid="media-confirm-delete"
              onClick={() => {
                if (!pending) return;
                confirmed.current = true;
                onConfirm(pending);
              }}
            >
              {permanent ? t('media.confirm.deletePermanently') : t('media.confirm.moveToTrash')}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
