export { Field, SettingsGrid } from './field';
export { FormJobPanel } from './form-job-panel';
export { GenerateButton } from './generate-button';
export { ImageDropBox } from './image-drop-box';
export { ConcurrentField, CountField, ResizeField, SeedField } from './settings-fields';
