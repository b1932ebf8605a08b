import { Component } from '@angular/core';

@Component({
  selector: 'app-grid-shape',
  template: `
    <div class="absolute right-0 top-0 -z-1 w-full max-w-[250px] xl:max-w-[450px]">
      <img src="images/shape/grid-01.svg" alt="" />
    </div>
    <div class="absolute bottom-0 left-0 -z-1 w-full max-w-[250px] rotate-180 xl:max-w-[450px]">
      <img src="images/shape/grid-01.svg" alt="" />
    </div>
  `,
})
export class GridShape {}
