import { SparklesIcon } from 'lucide-react';
import { ConcurrentField, CountField, Field, FormJobPanel, GenerateButton, ResizeField, SeedField, SettingsGrid } from '@/components/forms';
import { ToggleRow } from '@/components/ui';
import { useT } from '@/lib/i18n';
import { useFollowerBusy } from '@/lib/jobs/follower';
import { useStore } from '@/lib/store';
import { imageGeneration as defaultState, type ImageGenerationState } from './generationState';
import { PromptHandler } from './PromptHandler';
import { MAX_CONCURRENT, type AspectRatio } from './settings';
import { requestCount } from './tasks';

/** Text to image: one prompt or a loaded list, in batches. */
export function GoogleImageGenerationForm({ state = defaultState }: { state?: ImageGenerationState }) {
  const t = useT();
  const busy = useFollowerBusy(state.follower);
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
      <FormJobPanel follower={state.follower} actions={state} />
      <PromptHandler controller={state.prompts} label={t('prompts.promptRequired')} placeholder={t('prompts.promptPlaceholder')} />
      <Field label={t('prompts.aspectRatio')}>
        <ToggleRow
          aria-label={t('prompts.aspectRatio')}
          value={settings.aspectRatio as AspectRatio}
          options={ratios}
          onValueChange={(aspectRatio) => void state.update({ aspectRatio })}
        />
      </Field>
      <SettingsGrid>
        <SeedField
          locked={settings.seedLocked}
          seed={settings.seed ?? 0}
          onLockedChange={(locked) => void state.setLockSeed(locked)}
          onSeedChange={(seed) => void state.update({ seed })}
        />
        <ResizeField enabled={settings.imgResizeEnabled} height={settings.resizeHeight} onChange={(change) => void state.update(change)} />
        <CountField label={t('prompts.imagesPerPrompt')} value={settings.batchSize} onChange={(batchSize) => void state.update({ batchSize })} />
        <ConcurrentField value={settings.concurrent} max={MAX_CONCURRENT} onChange={(concurrent) => void state.update({ concurrent })} />
      </SettingsGrid>
      <GenerateButton
        icon={<SparklesIcon />}
        disabled={busy || !list.text.trim()}
        onClick={() => void state.generate()}
        data-testid="generate-button"
      >
        {t('prompts.generateImages', { count })}
      </GenerateButton>
    </div>
  );
}
