// Small image squares shared by the video forms: a preview with a remove button, and the dashed
// "+" square that opens a picker.
import { PlusIcon, XIcon } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { TOKEN_HEADER, sessionToken } from '@/bridge';
import { Button } from '@/components/ui';
import { cn } from '@/lib/utils';

const loaded = new Map<string, Promise<string>>();

/** Files saved by the localhost API are served only to requests that carry the session token. */
function isApiFile(src: string): boolean {
  return /^http:\/\/localhost:\d+\/temp\//.test(src);
}

function loadApiFile(src: string): Promise<string> {
  let pending = loaded.get(src);
  if (!pending) {
    const token = sessionToken();
    pending = fetch(src, { headers: token ? { [TOKEN_HEADER]: token } : {} })
      .then((response) => {
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        return response.blob();
      })
      .then((blob) => URL.createObjectURL(blob));
    // A failure is not kept, so the next showing tries again.
    pending.catch(() => loaded.delete(src));
    loaded.set(src, pending);
  }
  return pending;
}

/** An <img> for a data URI, a file address, or a file of the localhost API. */
export function PreviewImage({ src, alt, className }: { src: string; alt: string; className?: string }) {
  const [shown, setShown] = useState(() => (isApiFile(src) ? '' : src));
  useEffect(() => {
    if (!isApiFile(src)) {
      setShown(src);
      return;
    }
    let live = true;
    loadApiFile(src).then(
      (url) => live && setShown(url),
      (error) => console.warn('a preview could not be loaded', error),
    );
    return () => {
      live = false;
    };
  }, [src]);
  if (!shown) return <div className={cn('size-full bg-muted', className)} aria-label={alt} role="img" />;
  return <img src={shown} alt={alt} draggable={false} className={cn('size-full object-cover', className)} />;
}

export function ImageSquare({
  src,
  alt,
  onRemove,
  removeLabel,
  hoverRemove,
  children,
  testId,
}: {
  src: string;
  alt: string;
  onRemove: () => void;
  removeLabel: string;
  /** Show the remove button only while hovered. */
  hoverRemove?: boolean;
  children?: ReactNode;
  testId?: string;
}) {
  return (
    <div className="group relative aspect-square overflow-hidden rounded-md border bg-muted/40" data-testid={testId}>
      <PreviewImage src={src} alt={alt} />
      <Button
        variant="destructive"
        size="icon-sm"
        className={cn('absolute top-1 right-1 size-5 rounded-full', hoverRemove && 'opacity-0 transition-opacity group-hover:opacity-100 focus-visible:opacity-100')}
        aria-label={removeLabel}
        onClick={(event) => {
          event.stopPropagation();
          onRemove();
        }}
        data-testid={testId ? `${testId}-remove` : undefined}
      >
        <XIcon className="size-3" />
      </Button>
      {children}
    </div>
  );
}

/** How a drop target shows that something is dragged over it. */
export const DRAGGING = 'border-primary bg-primary/5 ring-2 ring-primary/30';

export const DASHED_BOX =
  'flex cursor-pointer flex-col items-center justify-center gap-1.5 rounded-md border-2 border-dashed text-muted-foreground transition-colors outline-none hover:border-primary/50 hover:bg-accent/40 hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50';

/** A dashed square that opens a picker when clicked. */
export function AddSquare({ onClick, label, icon, testId, className }: { onClick: () => void; label: string; icon?: ReactNode; testId?: string; className?: string }) {
  return (
    <button type="button" className={cn('aspect-square', DASHED_BOX, className)} aria-label={label} onClick={onClick} data-testid={testId}>
      {icon ?? <PlusIcon className="size-5" />}
    </button>
  );
}
