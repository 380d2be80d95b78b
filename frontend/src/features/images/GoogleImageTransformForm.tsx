import { ImageIcon, WandSparklesIcon, XIcon } from 'lucide-react';
import { ConcurrentField, CountField, FormJobPanel, GenerateButton, ImageDropBox, ResizeField, SettingsGrid } from '@/components/forms';
import { Button, CheckboxRow } from '@/components/ui';
import { useT } from '@/lib/i18n';
import { useFollowerBusy } from '@/lib/jobs/follower';
import { useStore } from '@/lib/store';
import { PromptHandler } from './PromptHandler';
import { MAX_CONCURRENT } from './settings';
import { requestCount } from './tasks';
import { hasSourceImage, imageTransform as defaultState, type ImageTransformState } from './transformState';

/** Image to image: one source picture, one or many prompts. */
export function GoogleImageTransformForm({ state = defaultState }: { state?: ImageTransformState }) {
  const t = useT();
  const busy = useFollowerBusy(state.follower);
  const settings = useStore(state.settings);
  const source = useStore(state.source);
  const list = useStore(state.prompts.store);
  const count = requestCount(settings.batchSize, { prompts: list.prompts, hasMultiplePrompts: list.prompts.length > 0 });
  const ready = hasSourceImage(source);

  return (
    <div className="flex flex-col gap-4" data-testid="image-transform-form">
      <FormJobPanel follower={state.follower} actions={state} />
      {ready ? (
        <div className="relative h-32 w-full overflow-hidden rounded-lg border bg-muted/40" data-testid="source-preview">
          <img src={source.sourceImagePreview} alt={t('images.sourceImageAlt')} className="size-full object-contain" />
          <Button
            variant="destructive"
            size="icon-sm"
            className="absolute top-1.5 right-1.5 size-6"
            aria-label={t('images.removeSourceImage')}
            onClick={() => state.removeSourceImage()}
            data-testid="remove-source"
          >
            <XIcon className="size-3.5" />
          </Button>
        </div>
      ) : (
        <ImageDropBox
          maxFiles={1}
          onDrop={(dataUri, second) => state.dropSourceImage(dataUri, second)}
          onPick={() => void state.pickSourceImage()}
          className="flex h-32 w-full cursor-pointer flex-col items-center justify-center gap-2 rounded-lg border-2 border-dashed text-sm text-muted-foreground transition-colors outline-none hover:bg-accent/40 focus-visible:ring-[3px] focus-visible:ring-ring/50"
          data-testid="source-drop-zone"
        >
          <ImageIcon className="size-6" />
          <span>{t('images.selectImage')}</span>
        </ImageDropBox>
      )}
      <PromptHandler controller={state.prompts} label={t('prompts.promptRequired')} placeholder={t('prompts.transformPromptPlaceholder')} rows={3} />
      <SettingsGrid>
        <ResizeField enabled={settings.imgResizeEnabled} height={settings.resizeHeight} onChange={(change) => void state.update(change)} />
        <CheckboxRow
          className="col-span-2"
          label={t('resolution.aspectRatioCorrectionTransform')}
          tooltip={t('resolution.aspectRatioCorrectionTransformTooltip')}
          checked={settings.aspectRatioCorrectionEnabled}
          onCheckedChange={(aspectRatioCorrectionEnabled) => void state.update({ aspectRatioCorrectionEnabled })}
        />
        <CountField label={t('prompts.imagesPerPrompt')} value={settings.batchSize} onChange={(batchSize) => void state.update({ batchSize })} />
        <ConcurrentField value={settings.concurrent} max={MAX_CONCURRENT} onChange={(concurrent) => void state.update({ concurrent })} />
      </SettingsGrid>
      <GenerateButton
        icon={<WandSparklesIcon />}
        disabled={busy || !ready || !list.text.trim()}
        onClick={() => void state.transform()}
        data-testid="transform-button"
      >
        {busy ? t('images.processing') : t('images.transformImages', { count })}
      </GenerateButton>
    </div>
  );
}
