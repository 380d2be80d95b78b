import { ImageIcon, ImagesIcon, PlusIcon, TypeIcon, VideoIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { ConcurrentField, CountField, Field, FormJobPanel, GenerateButton, ImageDropBox, SeedField, SettingsGrid } from '@/components/forms';
import { Label, ToggleRow } from '@/components/ui';
import { PromptHandler } from '@/features/images/PromptHandler';
import { useT } from '@/lib/i18n';
import { DropZone } from '@/lib/jobs/dropZone';
import { useFollowerBusy } from '@/lib/jobs/follower';
import { useStore } from '@/lib/store';
import { cn } from '@/lib/utils';
import { AddSquare, DASHED_BOX, DRAGGING, ImageSquare } from './previews';
import { MAX_CONCURRENT } from './settings';
import {
  MAX_REFERENCE_IMAGES,
  modeReady,
  ratioLocked,
  shownAspectRatio,
  videoRequestCount,
  VIDEO_LANDSCAPE,
  VIDEO_PORTRAIT,
  type VideoAspectRatio,
  type VideoMode,
} from './tasks';
import { videoGeneration as defaultState, type VideoGenerationState } from './videoState';

/** Videos from prompts: text only, with up to three reference images, or between a start and an end frame. */
export function GoogleVideoGenerationForm({ state = defaultState }: { state?: VideoGenerationState }) {
  const t = useT();
  const busy = useFollowerBusy(state.follower);
  const settings = useStore(state.settings);
  const inputs = useStore(state.inputs);
  const list = useStore(state.prompts.store);
  const count = videoRequestCount(settings.batchSize, list.prompts.length);
  const ready = !busy && Boolean(list.text.trim()) && modeReady(inputs);

  const modes: Array<{ value: VideoMode; label: string; icon: ReactNode }> = [
    { value: 'from_prompt', label: t('prompts.videoMode.textOnly'), icon: <TypeIcon /> },
    { value: 'from_ingredients', label: t('prompts.videoMode.references'), icon: <ImagesIcon /> },
    { value: 'start_end', label: t('prompts.videoMode.startEnd'), icon: <ImageIcon /> },
  ];
  const ratios: Array<{ value: VideoAspectRatio; label: string }> = [
    { value: VIDEO_LANDSCAPE, label: t('prompts.landscape') },
    { value: VIDEO_PORTRAIT, label: t('prompts.portrait') },
  ];

  return (
    <div className="flex flex-col gap-4" data-testid="video-generation-form">
      <FormJobPanel follower={state.follower} actions={state} />
      <div className="flex flex-col gap-3">
        <ToggleRow aria-label={t('prompts.videoModeLabel')} value={inputs.mode} options={modes} onValueChange={(mode) => state.setMode(mode)} className="[&>button]:text-xs" />
        {inputs.mode === 'from_prompt' && (
          <p className="rounded-md border border-dashed px-3 py-2.5 text-center text-sm text-muted-foreground" data-testid="text-only-note">
            {t('prompts.videoModeDescriptions.textOnly')}
          </p>
        )}
        {inputs.mode === 'from_ingredients' && <ReferenceImages state={state} images={inputs.referenceImages} />}
        {inputs.mode === 'start_end' && <StartEndFrames state={state} start={inputs.startImage} end={inputs.endImage} />}
      </div>
      <PromptHandler controller={state.prompts} label={t('prompts.promptRequired')} placeholder={t('prompts.videoPromptPlaceholder')} />
      <Field label={t('prompts.aspectRatio')}>
        <ToggleRow
          aria-label={t('prompts.aspectRatio')}
          value={shownAspectRatio(inputs)}
          options={ratios}
          disabled={ratioLocked(inputs.mode)}
          onValueChange={(ratio) => void state.setAspectRatio(ratio)}
        />
      </Field>
      <SettingsGrid>
        <SeedField
          locked={settings.seedLocked}
          seed={settings.seed}
          onLockedChange={(locked) => void state.setLockSeed(locked)}
          onSeedChange={(seed) => void state.update({ seed })}
        />
        <CountField label={t('prompts.videosPerPrompt')} value={settings.batchSize} onChange={(batchSize) => void state.update({ batchSize })} />
        <ConcurrentField value={settings.concurrent} max={MAX_CONCURRENT} onChange={(concurrent) => void state.update({ concurrent })} />
      </SettingsGrid>
      <GenerateButton icon={<VideoIcon />} disabled={!ready} onClick={() => void state.generate()} data-testid="generate-video-button">
        {t('prompts.generateVideos', { count })}
      </GenerateButton>
    </div>
  );
}

function ReferenceImages({ state, images }: { state: VideoGenerationState; images: string[] }) {
  const t = useT();
  return (
    <div className="flex flex-col gap-2">
      <Label>{t('prompts.referenceImages')}</Label>
      <DropZone
        accept="image/*"
        maxFiles={MAX_REFERENCE_IMAGES}
        currentCount={images.length}
        onDrop={(dataUri) => state.addReferenceImages([dataUri])}
        className="grid grid-cols-3 gap-2 rounded-md transition-colors"
        draggingClassName={cn(DRAGGING, 'ring-offset-2 ring-offset-background')}
        data-testid="reference-drop-zone"
      >
        {images.map((image, index) => (
          <ImageSquare
            key={`${index}-${image.length}`}
            src={image}
            alt={`${t('prompts.referenceImages')} ${index + 1}`}
            removeLabel={t('common.removeImage')}
            onRemove={() => state.removeReferenceImage(index)}
            testId="reference-image"
          />
        ))}
        {images.length < MAX_REFERENCE_IMAGES && (
          <AddSquare onClick={() => void state.pickReferenceImages()} label={t('prompts.referenceImages')} testId="reference-add" />
        )}
      </DropZone>
      <p className="text-xs text-muted-foreground" data-testid="reference-count">
        {t('prompts.referenceImagesCount', { count: images.length })}
      </p>
    </div>
  );
}

function StartEndFrames({ state, start, end }: { state: VideoGenerationState; start: string; end: string }) {
  const t = useT();
  const drop = (dataUri: string) => state.addFrameImage(dataUri);
  if (!start && !end) {
    return (
      <div className="flex flex-col gap-2">
        <Label>{`${t('prompts.startImage')} / ${t('prompts.endImage')}`}</Label>
        <ImageDropBox
          maxFiles={2}
          onDrop={drop}
          onPick={() => void state.pickStartImage()}
          className={cn(DASHED_BOX, 'h-48 px-4 text-center')}
          draggingClassName={DRAGGING}
          data-testid="start-end-drop-zone"
        >
          <PlusIcon className="size-6" />
          <span className="text-sm font-medium text-foreground">{t('prompts.dropStartEndImages')}</span>
          <span className="text-xs">{t('prompts.dropStartEndImagesDescription')}</span>
        </ImageDropBox>
      </div>
    );
  }
  return (
    <div className="grid grid-cols-2 gap-3">
      <FrameBox
        label={t('prompts.startImage')}
        required
        image={start}
        emptyLabel={t('prompts.startLabel')}
        removeLabel={t('common.removeImage')}
        onPick={() => void state.pickStartImage()}
        onRemove={() => state.setStartImage('')}
        onDrop={drop}
        testId="start-frame"
      />
      <FrameBox
        label={t('prompts.endImage')}
        image={end}
        emptyLabel={t('prompts.endLabel')}
        removeLabel={t('common.removeImage')}
        onPick={() => void state.pickEndImage()}
        onRemove={() => state.setEndImage('')}
        onDrop={drop}
        testId="end-frame"
      />
    </div>
  );
}

function FrameBox(props: {
  label: string;
  required?: boolean;
  image: string;
  emptyLabel: string;
  removeLabel: string;
  onPick: () => void;
  onRemove: () => void;
  onDrop: (dataUri: string) => void;
  testId: string;
}) {
  return (
    <div className="flex flex-col gap-2">
      <Label className="gap-0.5">
        {props.label}
        {props.required && <span className="text-destructive">*</span>}
      </Label>
      <DropZone accept="image/*" maxFiles={2} onDrop={props.onDrop} className="rounded-md" draggingClassName={DRAGGING} data-testid={props.testId}>
        {props.image ? (
          <ImageSquare src={props.image} alt={props.label} removeLabel={props.removeLabel} onRemove={props.onRemove} testId={`${props.testId}-image`} />
        ) : (
          <AddSquare
            onClick={props.onPick}
            label={props.emptyLabel}
            className="w-full"
            icon={
              <>
                <ImageIcon className="size-6" />
                <span className="text-xs">{props.emptyLabel}</span>
              </>
            }
            testId={`${props.testId}-add`}
          />
        )}
      </DropZone>
    </div>
  );
}
