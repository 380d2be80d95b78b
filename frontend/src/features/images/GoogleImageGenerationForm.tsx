import { SparklesIcon } from 'lucide-react';
import { Button, CheckboxRow, Label, NumberField, ToggleRow } from '@/components/ui';
import { JobProgress } from '@/features/media/JobProgress';
import { useT } from '@/lib/i18n';
import { useFollower } from '@/lib/jobs/follower';
import { useStore } from '@/lib/store';
import { imageGeneration as defaultState, type ImageGenerationState } from './generationState';
import { PromptHandler } from './PromptHandler';
import { MAX_CONCURRENT, type AspectRatio } from './settings';
import { countNounKey, requestCount } from './tasks';

export function Field({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <Label className="text-xs text-muted-foreground">{label}</Label>
      {children}
    </div>
  );
}

/** Text to image: one prompt or a loaded list, in batches. */
export function GoogleImageGenerationForm({ state = defaultState }: { state?: ImageGenerationState }) {
  const t = useT();
  const follower = useFollower(state.follower);
  const settings = useStore(state.settings);
  const list = useStore(state.prompts.store);
  const count = requestCount(settings.batchSize, { prompts: list.prompts, hasMultiplePrompts: list.prompts.length > 0 });
  const ratios: Array<{ value: AspectRatio; label: string }> = [
    { value: 'IMAGE_ASPECT_RATIO_LANDSCAPE', label: t('prompts.landscape') },
    { value: 'IMAGE_ASPECT_RATIO_PORTRAIT', label: t('prompts.portrait') },
    { value: 'IMAGE_ASPECT_RATIO_SQUARE', label: t('prompts.square') },
  ];

  return (
    <div className="flex flex-col gap-4" data-testid="image-generation-form">
      <JobProgress
        job={follower.currentJob}
        busy={follower.busy}
        canRetry={follower.canRetry}
        onCancel={() => void state.cancel()}
        onRetry={() => void state.retry()}
      />
      <PromptHandler controller={state.prompts} label={t('prompts.promptRequired')} placeholder={t('prompts.promptPlaceholder')} />
      <Field label={t('prompts.aspectRatio')}>
        <ToggleRow
          aria-label={t('prompts.aspectRatio')}
          value={settings.aspectRatio as AspectRatio}
          options={ratios}
          onValueChange={(aspectRatio) => void state.update({ aspectRatio })}
        />
      </Field>
      <div className="grid grid-cols-2 items-end gap-x-3 gap-y-3">
        <CheckboxRow
          label={t('prompts.lockSeed')}
          tooltip={t('prompts.lockSeedTooltip')}
          checked={settings.seedLocked}
          onCheckedChange={(locked) => void state.setLockSeed(locked)}
        />
        {settings.seedLocked ? (
          <Field label={t('prompts.seed')}>
            <NumberField aria-label={t('prompts.seed')} value={settings.seed ?? 0} min={0} onChange={(seed) => void state.update({ seed })} />
          </Field>
        ) : (
          <div />
        )}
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
        disabled={follower.busy || !list.text.trim()}
        onClick={() => void state.generate()}
        data-testid="generate-button"
      >
        <SparklesIcon />
        {`${t('prompts.generate')} ${count} ${t(countNounKey(count))}`}
      </Button>
    </div>
  );
}
