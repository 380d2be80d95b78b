// One picture drawn in a zoom-and-pan box: the grid's thumbnail at once (it is usually loaded
// already), the file at its own size over it once that has loaded.
import { ImageOff } from 'lucide-react';
import { useState } from 'react';
import type { MediaFile } from '@/features/media/types';
import { fullSizeUrl, thumbnailUrl } from './pictures';
import { transformOf, type Size, type View } from './zoom';

/** From this zoom on the pixels are drawn sharp. */
const PIXELATED_FROM = 3;

export interface PictureFrameProps {
  item: MediaFile;
  /**
   * The frame's size in picture pixels (the compare view gives all its pictures one frame); the
   * picture is fitted into it in its own shape. 0 by 0 while unknown: the picture is then only fitted
   * into the box until it has loaded and told its size.
   */
  frame: Size;
  view: View;
  /** The loaded picture's own size, for files the listing gave no size for. */
  onNaturalSize(id: string, size: Size): void;
  t: (key: string, values?: Record<string, unknown>) => string;
}

/** Render with `key={item.id}`: what has loaded belongs to one file. */
export function PictureFrame({ item, frame, view, onNaturalSize, t }: PictureFrameProps) {
  const [state, setState] = useState<'loading' | 'loaded' | 'failed'>('loading');
  const known = frame.width > 0 && frame.height > 0;
  const full = fullSizeUrl(item);
  const onLoad = (event: { currentTarget: HTMLImageElement }) => {
    const image = event.currentTarget;
    setState('loaded');
    if (image.naturalWidth > 0 && image.naturalHeight > 0) onNaturalSize(item.id, { width: image.naturalWidth, height: image.naturalHeight });
  };
  const onError = () => setState('failed');

  if (state === 'failed') {
    return (
      <div role="alert" className="absolute inset-0 flex flex-col items-center justify-center gap-2 text-destructive">
        <ImageOff className="size-8" aria-hidden />
        <span className="text-sm">{t('viewer.loadFailed')}</span>
      </div>
    );
  }
  if (!known) {
    return <img src={full} alt={item.filename} draggable={false} onLoad={onLoad} onError={onError} className="absolute inset-0 size-full object-contain" />;
  }
  return (
    <div
      data-testid="picture-frame"
      className="absolute top-0 left-0 origin-top-left"
      style={{ width: frame.width, height: frame.height, transform: transformOf(view) }}
    >
      {state !== 'loaded' && <img src={thumbnailUrl(item)} alt="" aria-hidden draggable={false} className="absolute inset-0 size-full object-contain" />}
      <img
        src={full}
        alt={item.filename}
        draggable={false}
        onLoad={onLoad}
        onError={onError}
        data-testid="picture-full"
        className="absolute inset-0 size-full object-contain"
        // Close up, each pixel shows as a square rather than a blur: it is what is being judged.
        style={{ imageRendering: view.scale >= PIXELATED_FROM ? 'pixelated' : 'auto' }}
      />
    </div>
  );
}
