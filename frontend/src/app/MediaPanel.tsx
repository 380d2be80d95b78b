// The right-hand panel: the media grid, fed with what the main screen knows (the generation's
// progress for the empty state, the transform source while that tab is shown), and the grid's
// "Use as Source" handed to the video form while its tab is shown, else to the transform form; a
// file's prompt or settings from the info panel go to the image generation form.
import { useEffect, useRef } from 'react';
import { imageGeneration, imageTransform, selectImageFromGrid } from '@/features/images';
import { applyToImageForm, MediaGrid, mediaHandoff, readGridImage } from '@/features/media';
import { clearSourceImages, takeImageFromGrid } from '@/features/video';
import { useFollower, useFollowerBusy } from '@/lib/jobs/follower';
import { imageGenerationFollower } from '@/lib/jobs/presets';
import { useStore } from '@/lib/store';
import { useMainScreen } from './mainScreen';

/** The generation's "completed/total": follows the job itself, so reports re-render only this text. */
function GenerationCounts() {
  const { jobStatistics } = useFollower(imageGenerationFollower);
  return (
    <>
      {jobStatistics.completed}/{jobStatistics.total}
    </>
  );
}
const GENERATION_COUNTS = <GenerationCounts />;

export function MediaPanel() {
  const { activeTab, switchTab } = useMainScreen();
  const busy = useFollowerBusy(imageGenerationFollower);
  const source = useStore(imageTransform.source);
  // Read when the grid hands an image over, not when the handlers were subscribed.
  const tabRef = useRef(activeTab);
  tabRef.current = activeTab;

  useEffect(() => {
    const stopSelected = mediaHandoff.onImageSelected((id) => {
      if (tabRef.current === 'google_video') {
        readGridImage(id).then(
          ({ dataUri }) => takeImageFromGrid(dataUri),
          (error) => console.warn('reading the grid image failed', error),
        );
        return;
      }
      // A failed load has shown its error; the user stays where they were.
      void selectImageFromGrid(id).then((loaded) => loaded && switchTab('google_transform'));
    });
    const stopCleared = mediaHandoff.onSourceCleared(() => {
      imageTransform.removeSourceImage();
      clearSourceImages();
    });
    const stopDetails = mediaHandoff.onUseDetails((use) => {
      switchTab('google_generator');
      void applyToImageForm(imageGeneration, use);
    });
    return () => {
      stopSelected();
      stopCleared();
      stopDetails();
    };
  }, [switchTab]);

  return (
    <MediaGrid
      generation={{ busy, counts: GENERATION_COUNTS }}
      sourcePreview={activeTab === 'google_transform' ? source.sourceImagePreview || null : null}
    />
  );
}
