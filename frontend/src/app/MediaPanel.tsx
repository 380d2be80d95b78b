// The right-hand panel: the media grid, fed with what the main screen knows (the generation's
// progress for the empty state, the transform source while that tab is shown), and the grid's
// "Use as Source" handed to the transform form.
import { useEffect } from 'react';
import { imageTransform, selectImageFromGrid } from '@/features/images';
import { MediaGrid, mediaHandoff } from '@/features/media';
import { useFollower } from '@/lib/jobs/follower';
import { imageGenerationFollower } from '@/lib/jobs/presets';
import { useStore } from '@/lib/store';
import { useMainScreen } from './mainScreen';

export function MediaPanel() {
  const { activeTab, switchTab } = useMainScreen();
  const generation = useFollower(imageGenerationFollower);
  const source = useStore(imageTransform.source);

  useEffect(() => {
    const stopSelected = mediaHandoff.onImageSelected((id) => {
      // The video forms take grid images once they exist; until then the transform form does.
      void selectImageFromGrid(id).then(() => switchTab('google_transform'));
    });
    const stopCleared = mediaHandoff.onSourceCleared(() => imageTransform.removeSourceImage());
    return () => {
      stopSelected();
      stopCleared();
    };
  }, [switchTab]);

  return (
    <MediaGrid
      generation={{
        busy: generation.busy,
        completed: generation.jobStatistics.completed,
        total: generation.jobStatistics.total,
      }}
      sourcePreview={activeTab === 'google_transform' ? source.sourceImagePreview || null : null}
    />
  );
}
