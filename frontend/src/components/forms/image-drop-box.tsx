import type { KeyboardEvent } from 'react';
import { DropZone, type DropZoneProps } from '@/lib/jobs/dropZone';

type ImageDropBoxProps = Omit<DropZoneProps, 'accept' | 'role' | 'tabIndex' | 'onClick' | 'onKeyDown'> & { onPick: () => void };

/** An empty drop target for images that also opens the picker by click or keyboard, like a button. */
export function ImageDropBox({ onPick, ...props }: ImageDropBoxProps) {
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      onPick();
    }
  };
  return <DropZone accept="image/*" role="button" tabIndex={0} onClick={() => onPick()} onKeyDown={onKeyDown} {...props} />;
}
