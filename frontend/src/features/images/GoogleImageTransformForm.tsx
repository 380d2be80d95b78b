import { ImageIcon, WandSparklesIcon, XIcon } from 'lucide-react';
import { Button, CheckboxRow, NumberField } from '@/components/ui';
import { JobProgress } from '@/features/media/JobProgress';
import { useT } from '@/lib/i18n';
import { DropZone } from '@/lib/jobs/dropZone';
import { useFollower } from '@/lib/jobs/follower';
import { useStore } from '@/lib/store';
import { Field } from './GoogleImageGenerationForm';
import { PromptHandler } from './PromptHandler';
import { MAX_CONCURRENT } from './settings';
import { countNounKey, requestCount } from './tasks';
import { hasSourceImage, imageTransform as defaultState, type ImageTransformState } from './transformState';

/** Image to image: one source picture, one or many prompts. */
export function GoogleImageTransformForm({ state = defaultState }: { state?: ImageTransformState }) {
  const t = useT();
  const follower = useFollower(state.follower);
  const settings = useStore(state.settings);
  const source = useStore(state.source);
  const list = useStore(state.prompts.store);
  const count = requestCount(settings.batchSize, { prompts: list.prompts, hasMultiplePrompts: list.prompts.length > 0 });
  const ready = hasSourceImage(source);

  return (
    <div className="flex flex-col gap-4" data-testid="image-transform-form">
      <JobProgress
        job={follower.currentJob}
        busy={follower.busy}
        canRetry={follower.canRetry}
        onCancel={() => void state.cancel()}
        onRetry={() => void state.retry()}
      />
      {ready ? (
        <div className="relative h-32 w-full overflow-hidden rounded-lg border bg-muted/40" data-testid="source-preview">
          <img src={source.sourceImagePreview} alt={t('images.sourceImageAlt')} className="size-full object-contain" />
          <Button
            variant="destructive"
            size="icon-sm"
            className="absolute top-1.5 right-1.5 size-6"
            aria-label="remove"
            onClick={() => state.removeSourceImage()}
            data-testid="remove-source"
          >
            <XIcon className="size-3.5" />
          </Button>
        </div>
      ) : (
        <DropZone
          accept="image/*"
          maxFiles={1}
          onDrop={(dataUri, second) => state.dropSourceImage(dataUri, second)}
          role="button"
          tabIndex={0}
          onClick={() => void state.pickSourceImage()}
          onKeyDown={(event) => {
            if (event.key === 'Enter' || event.key === ' ') {
              event.preventDefault();
              void state.pickSourceImage();
            }
          }}
          className="flex h-32 w-full cursor-pointer flex-col items-center justify-center gap-2 rounded-lg border-2 border-dashed text-sm text-muted-foreground transition-colors outline-none hover:bg-accent/40 focus-visible:ring-[3px] focus-visible:ring-ring/50"
          data-testid="source-drop-zone"
        >
          <ImageIcon className="size-6" />
          <span>{t('images.selectImage')}</span>
        </DropZone>
      )}
      <PromptHandler controller={state.prompts} label={t('prompts.promptRequired')} placeholder={t('prompts.transformPromptPlaceholder')} rows={3} />
      <div className="grid grid-cols-2 items-end gap-x-3 gap-y-3">
        <CheckboxRow
          label={t('resolution.autoCorrection')}
          tooltip={t('resolution.autoCorrectionTooltip')}
          checked={settings.imgResizeEnabled}
          onCheckedChange={(imgResizeEnabled) => void state.update({ imgResizeEnabled })}
        />
        {settings.imgResizeEnabled ? (
          <Field label={t('prompts.height')}>
            <NumberField aria-label={t('prompts.height')} value={settings.resizeHeight} min={1} onChange={(resizeHeight) => void state.update({ resizeHeight })} />
          </Field>
        ) : (
          <div />
        )}
        <CheckboxRow
          className="col-span-2"
          label={t('resolution.aspectRatioCorrectionTransform')}
          tooltip={t('resolution.aspectRatioCorrectionTransformTooltip')}
          checked={settings.aspectRatioCorrectionEnabled}
          onCheckedChange={(aspectRatioCorrectionEnabled) => void state.update({ aspectRatioCorrectionEnabled })}
        />
        <Field label={t('prompts.imagesPerPrompt')}>
          <NumberField aria-label={t('prompts.imagesPerPrompt')} value={settings.batchSize} min={1} onChange={(batchSize) => void state.update({ batchSize })} />
        </Field>
        <Field label={t('prompts.maxConcurrent')}>
          <NumberField
            aria-label={t('prompts.maxConcurrent')}
            value={settings.concurrent}
            min={1}
            max={MAX_CONCURRENT}
            onChange={(concurrent) => void state.update({ concurrent })}
          />
        </Field>
      </div>
      <Button
        className="w-full"
        disabled={follower.busy || !ready || !list.text.trim()}
        onClick={() => void state.transform()}
        data-testid="transform-button"
      >
        <WandSparklesIcon />
        {follower.busy ? t('images.processing') : `${t('images.transformImage')} ${count} ${t(countNounKey(count))}`}
      </Button>
    </div>
  );
}
